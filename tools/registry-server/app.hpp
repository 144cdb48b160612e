// Inside the registry server: the shared state of a running server and the
// helpers its route handlers use to read identities and write replies.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "registry-server/events.hpp"
#include "registry-server/faults.hpp"
#include "registry-server/server.hpp"
#include "registry-server/storage.hpp"
#include "registry-server/store.hpp"

namespace hivekit::registryserver::internal {

// Login codes authorised in the browser, waiting for the command line's poll.
class LoginCodes {
 public:
  void Authorise(const std::string& code, nlohmann::json record);
  // The login record of an authorised code, once; null while it is pending.
  nlohmann::json Take(const std::string& code);

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<nlohmann::json, int64_t>> codes_;  // record, expiry ms
};

struct App {
  explicit App(Options o);

  Options opts;
  std::string url;  // http://host:port
  int http_port = 0;
  Store store;
  ObjectStore objects;
  EventHub hub;
  Faults faults;
  LoginCodes codes;
  httplib::Server http;
  std::thread thread;
  std::atomic<bool> listen_returned{false};

  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;

  // Waits for `d` or until the server stops; true when it stops.
  bool SleepUnlessStopping(std::chrono::milliseconds d);
  // The origins a browser login may be sent back to.
  bool RedirectAllowed(const std::string& url_text) const;
  // Sends a device's new configuration revision to its open streams.
  void NotifyRevision(const RevisionChange& change);
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
// Wraps a route's handler: a test fault matching the request answers in its
// place (under --test-control), and an escaping exception becomes a 500 envelope.
Handler Guard(App& app, Handler handler);
// Records the request, headers included, for /__control/requests.
void LogRequest(App& app, const httplib::Request& req);
// Answers the request with the first matching "status", "code" or "redirect"
// fault, or waits out a "slow" one; true when the request was answered.
bool ApplyFault(App& app, const httplib::Request& req, httplib::Response& res);

// The reply envelope {"data": ..., "meta": {...}} with status 200 and code 0.
// Unless the request says "Disable-Snake: true", data keys are snake_case.
void ReplyData(const httplib::Request& req, httplib::Response& res, nlohmann::json data);
// The envelope with data keys exactly as given.
void ReplyDataAsIs(httplib::Response& res, nlohmann::json data);
// An envelope without data carrying a code and message.
void ReplyEnvelope(httplib::Response& res, int http_status, int code, const std::string& message);
// The reply for a failed operation: a Refusal as an envelope with its code, on
// HTTP 200 for JSON operations (401 stays 401) or on its own status for file
// transfers; any other error as 500.
void ReplyError(httplib::Response& res, const Error& err, bool json_operation = true);

// The JSON body as an object; fails with a Refusal on anything else.
Result<nlohmann::json> ParseBody(const httplib::Request& req);
// The query or form value, or empty.
std::string Param(const httplib::Request& req, const std::string& key);
// The string member `key` of a JSON object, or empty when absent or not a string.
std::string StringMember(const nlohmann::json& obj, const char* key);

// The login token of the SESSION cookie, or empty.
std::string SessionToken(const httplib::Request& req);

// The caller's login user; otherwise replies 401 and returns none.
std::optional<User> RequireUser(App& app, const httplib::Request& req, httplib::Response& res);
// A valid worker token; otherwise replies 401.
bool RequireWorker(App& app, const httplib::Request& req, httplib::Response& res);
// The device of the device-token; otherwise replies 401, or for group calls
// 200 with code 96521.
std::optional<Device> RequireDevice(App& app, const httplib::Request& req, httplib::Response& res,
                                    bool group_call = false);

// Who reads the catalogue: a login user, or a device acting for its user.
struct Reader {
  std::optional<User> Viewer;  // for "mine" and canEdit
};
// A login user or a device; otherwise replies 401.
std::optional<Reader> RequireReader(App& app, const httplib::Request& req, httplib::Response& res);

// The resource named by the "name" parameter; otherwise an error reply.
std::optional<Resource> LookupResource(App& app, const httplib::Request& req,
                                       httplib::Response& res, bool json_operation);
// The version named by the "version" parameter (the latest when it is empty);
// otherwise an error reply.
std::optional<VersionRecord> LookupVersion(const Resource& r, const httplib::Request& req,
                                           httplib::Response& res, bool json_operation);
// The integrity a test fault puts in place of the true one for this request.
std::optional<std::string> IntegrityFault(App& app, const httplib::Request& req);

// Streams a published archive with its X-Integrity.
void ServeArchive(App& app, const httplib::Request& req, httplib::Response& res,
                  const Resource& resource, const VersionRecord& version);

// ---- the routes, one family per file ----
void RegisterCatalogRoutes(App& app);  // user and worker catalogue, downloads, publish
void RegisterFileRoutes(App& app);     // api/file/*, the object storage
void RegisterLoginRoutes(App& app);    // login polling, browser pages, logout, health
void RegisterDeviceRoutes(App& app);   // api/skill/agent/*
void RegisterControlRoutes(App& app);  // /__control/*, redirect hops, faults

}  // namespace hivekit::registryserver::internal
