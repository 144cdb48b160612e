/*
 * Looks up headers and parameters of a request, edits the headers of a response and finds the
 * handler for a route. Header names are compared without regard to ASCII case, while parameter
 * keys, methods and paths must match exactly. The router tries full paths before prefixes and
 * leaves the part after a matched prefix in the request.
 */
#include "registry-server/http.hpp"

#include "base/strings.hpp"

namespace hivekit::registryserver {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  // Comparing sizes first spares lower-casing names that cannot be equal.
  return a.size() == b.size() && ToLowerAscii(a) == ToLowerAscii(b);
}

}  // namespace

// Returns the first of repeated headers; HeaderValues returns them all. A missing header and an
// empty one both read as "", so use HasHeader to tell them apart.
std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (SameName(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Headers) {
    if (SameName(k, name)) out.push_back(v);
  }
  return out;
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (SameName(k, name)) return true;
  }
  return false;
}

std::string Request::Param(const std::string& key) const {
  auto it = Params.find(key);
  return it == Params.end() ? "" : it->second;
}

void Response::SetHeader(std::string_view name, std::string value) {
  // A line break would end the header and start another of the sender's choosing.
  if (value.find_first_of("\r\n") != std::string::npos) return;
  // Removes every spelling of the name so that one value remains. A value refused above leaves the
  // earlier header in place.
  std::erase_if(Headers, [&](const auto& h) { return SameName(h.first, name); });
  Headers.emplace_back(std::string(name), std::move(value));
}

bool Response::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (SameName(k, name)) return true;
  }
  return false;
}

void Response::SetContent(std::string body, std::string content_type) {
  Body = std::move(body);
  ContentType = std::move(content_type);
}

void Response::Redirect(const std::string& url) {
  Status = 302;
  SetHeader("Location", url);
}

void Router::Add(const std::string& method, const std::string& path, Handler handler) {
  if (path.ends_with('*')) {
    prefixes_[{method, path.substr(0, path.size() - 1)}] = std::move(handler);
  } else {
    exact_[{method, path}] = std::move(handler);
  }
}

const Handler* Router::Find(Request& req) const {
  if (auto it = exact_.find(std::pair(req.Method, req.Path)); it != exact_.end()) {
    return &it->second;
  }
  for (const auto& [key, handler] : prefixes_) {
    // The prefix "/a/" matches "/a/b/c", leaving "b/c" in Rest, but not "/a/" alone, so a handler
    // found this way has a non-empty Rest.
    if (key.first == req.Method && req.Path.starts_with(key.second) &&
        req.Path.size() > key.second.size()) {
      req.Rest = req.Path.substr(key.second.size());
      return &handler;
    }
  }
  // A null result means that no route fits; Rest is then untouched, as it is for an exact match.
  return nullptr;
}

}  // namespace hivekit::registryserver
