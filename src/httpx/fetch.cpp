/*
 * Decides which URLs are acceptable without an identity check, namely https or plain http to this
 * machine, and issues a GET that applies this rule along its whole redirect chain. Fetch leaves
 * the transfer to internal::Send and wraps the open exchange in a Response.
 */
#include "httpx/fetch.hpp"

#include "base/strings.hpp"
#include "httpx/exchange.hpp"

namespace hivekit::httpx {

namespace {

bool IsIPv4Loopback(std::string_view host) {
  auto parts = Split(host, '.');
  if (parts.size() != 4) return false;
  for (const auto& p : parts) {
    // The length and digit tests come before std::stoi, which would throw on an empty, non-numeric
    // or huge part.
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(p) > 255)
      return false;
  }
  return parts[0] == "127";
}

// The host of an absolute URL, without user information or port.
std::string HostOf(std::string_view url) {
  auto start = url.find("://");
  if (start == std::string_view::npos) return {};
  url.remove_prefix(start + 3);
  // Cutting at the path first keeps an "@" in the path or query from being taken for the end of
  // the user information.
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // An IPv6 host keeps its brackets, as in "[::1]", because its colons would otherwise look like a
  // port separator. Without a closing bracket the result is empty.
  if (url.starts_with("[")) return std::string(url.substr(0, url.find(']') + 1));
  return std::string(url.substr(0, url.find(':')));
}

}  // namespace

bool SecureOrLoopback(std::string_view url) {
  const std::string lower = ToLowerAscii(url);
  if (StartsWith(lower, "https://")) return true;
  if (!StartsWith(lower, "http://")) return false;
  const std::string host = ToLowerAscii(HostOf(url));
  return host == "localhost" || host == "[::1]" || IsIPv4Loopback(host);
}

Result<Response> Fetch(const Context& ctx, std::string_view url, const Headers& headers,
                       std::optional<std::chrono::milliseconds> limit) {
  internal::Request req;
  req.Method = "GET";
  req.URL = std::string(url);
  for (const auto& [name, value] : headers) req.Headers.Set(name, value);
  internal::Policy policy{limit, {}};
  policy.SecureOnly = true;
  HK_TRY_ASSIGN(auto ex, internal::Send(ctx, std::move(req), policy));
  return Response(std::move(ex));
}

}  // namespace hivekit::httpx
