// A scripted registry server for client tests: each path answers as the test
// says, and every request is recorded for the test to inspect.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/local_http_server.hpp"

namespace hivekit::testsupport {

// Runs a local HTTP server whose answers are set per path while it is up. GET and POST requests go
// through one handler, which records the request, looks up its exact path and runs the reply found
// there, or answers 404. The test's thread and the handler share the routes and the record under
// one mutex. Register a path before the client asks for it.
struct SeenRequest {
  std::string Method, Path;
  httplib::Params Params;
  httplib::Headers Headers;

  std::string Param(const std::string& key) const {
    auto it = Params.find(key);
    // A missing parameter and an empty one both give "".
    return it == Params.end() ? std::string() : it->second;
  }
  std::string Header(const std::string& key) const {
    auto it = Headers.find(key);
    // Also "" when absent; HasHeader tells the two apart.
    return it == Headers.end() ? std::string() : it->second;
  }
  bool HasHeader(const std::string& key) const { return Headers.count(key) != 0; }
};

// {"data": data, "meta": {"code": 0, ...}}
inline std::string Envelope(const nlohmann::json& data) {
  return nlohmann::json{
      {"data", data},
      {"meta", {{"code", 0}, {"message", "ok"}, {"serverTime", 1}, {"responseTime", 1}}}}
      .dump();
}

class FakeRegistry {
 public:
  using Reply = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Answers `path` ("/api/skill/list") with `reply`.
  void On(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    // Registering a path again replaces its reply.
    routes_[path] = std::move(reply);
  }
  // Answers `path` with the envelope around `data`.
  void OnJSON(const std::string& path, nlohmann::json data) {
    // The envelope is serialized once, here, so each request gets the same text. On takes the
    // lock, so it must not be held here.
    On(path, [text = Envelope(data)](const httplib::Request&, httplib::Response& res) {
      res.set_content(text, "application/json");
    });
  }
  // Answers `path` with `body` and, when not empty, the X-Integrity header.
  void OnFile(const std::string& path, std::string body, std::string integrity) {
    On(path, [body = std::move(body), integrity = std::move(integrity)](const httplib::Request&,
                                                                        httplib::Response& res) {
      if (!integrity.empty()) res.set_header("X-Integrity", integrity);
      res.set_content(body, "application/octet-stream");
    });
  }

  std::vector<SeenRequest> Requests() {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller can read it while requests still arrive.
    return seen_;
  }
  std::string URL() const { return http_.URL(); }

 private:
  void Serve(const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    {
      std::lock_guard lock(mu_);
      // Recorded before the lookup, so requests that end in 404 are listed too.
      seen_.push_back({req.method, req.path, req.params, req.headers});
      // The path excludes the query: /api/skill/list?page=2 matches "/api/skill/list", with page
      // in the params.
      auto it = routes_.find(req.path);
      if (it != routes_.end()) reply = it->second;
    }
    // Runs on a copy with the mutex released, so a reply may itself call On or Requests without
    // deadlock.
    if (reply) return reply(req, res);
    res.status = 404;
    res.set_content("no route", "text/plain");
  }

  std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::vector<SeenRequest> seen_;
  // Keep this member last: the handlers use the mutex, routes and record, which must be
  // constructed before it and destroyed after it.
  LocalHttpServer http_{[this](httplib::Server& s) {
    s.Get(".*", [this](const httplib::Request& q, httplib::Response& r) { Serve(q, r); });
    s.Post(".*", [this](const httplib::Request& q, httplib::Response& r) { Serve(q, r); });
  }};
};

}  // namespace hivekit::testsupport
