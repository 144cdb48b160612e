// Inside the registry server: the shared state of a running server and the
// helpers its route handlers use to read identities and write replies.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "registry-server/events.hpp"
#include "registry-server/faults.hpp"
#include "registry-server/http.hpp"
#include "registry-server/network.hpp"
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
  Router routes;
  Handler not_found;
  std::unique_ptr<HttpServer> http;

  // The origins a browser login may be sent back to.
  bool RedirectAllowed(const std::string& url_text) const;
  // Sends a device's new configuration revision to its open streams.
  void NotifyRevision(const RevisionChange& change);
};

// Wraps a route's handler: an escaping exception becomes a 500 envelope.
Handler Guard(Handler handler);
// The network thread's first look at a request: logged and matched to its
// route, which a test fault may answer in its place or delay.
Next BeginExchange(App& app, Request& req, Response& res);
// Records the request, headers included, for /__control/requests.
void LogRequest(App& app, const Request& req);
// Answers the request with the first matching "status", "code" or "redirect"
// fault (true), or adds a "slow" one's wait and any "latency" to `delay`.
// Runs on the network thread.
bool ApplyFault(App& app, const Request& req, Response& res, std::chrono::milliseconds* delay);

// The reply envelope {"data": ..., "meta": {...}} with status 200 and code 0.
// Unless the request says "Disable-Snake: true", data keys are snake_case.
void ReplyData(const Request& req, Response& res, nlohmann::json data);
// The envelope with data keys exactly as given.
void ReplyDataAsIs(Response& res, nlohmann::json data);
// An envelope without data carrying a code and message.
void ReplyEnvelope(Response& res, int http_status, int code, const std::string& message);
// The reply for a failed operation: a Refusal as an envelope with its code, on
// HTTP 200 for JSON operations (401 stays 401) or on its own status for file
// transfers; any other error as 500.
void ReplyError(Response& res, const Error& err, bool json_operation = true);

// The JSON body as an object; fails with a Refusal on anything else.
Result<nlohmann::json> ParseBody(const Request& req);
// The string member `key` of a JSON object, or empty when absent or not a string.
std::string StringMember(const nlohmann::json& obj, const char* key);

// The login token of the SESSION cookie, or empty.
std::string SessionToken(const Request& req);

// The caller's login user; otherwise replies 401 and returns none.
std::optional<User> RequireUser(App& app, const Request& req, Response& res);
// A valid worker token; otherwise replies 401.
bool RequireWorker(App& app, const Request& req, Response& res);
// The device of the device-token; otherwise replies 401, or for group calls
// 200 with code 96521.
std::optional<Device> RequireDevice(App& app, const Request& req, Response& res,
                                    bool group_call = false);

// Who reads the catalogue: a login user, or a device acting for its user.
struct Reader {
  std::optional<User> Viewer;  // for "mine" and canEdit
};
// A login user or a device; otherwise replies 401.
std::optional<Reader> RequireReader(App& app, const Request& req, Response& res);

// The resource named by the "name" parameter; otherwise an error reply.
std::optional<Resource> LookupResource(App& app, const Request& req, Response& res,
                                       bool json_operation);
// The version named by the "version" parameter (the latest when it is empty);
// otherwise an error reply.
std::optional<VersionRecord> LookupVersion(const Resource& r, const Request& req, Response& res,
                                           bool json_operation);
// The integrity a test fault puts in place of the true one for this request.
std::optional<std::string> IntegrityFault(App& app, const Request& req);

// Streams a published archive with its X-Integrity.
void ServeArchive(App& app, const Request& req, Response& res, const Resource& resource,
                  const VersionRecord& version);

// ---- the routes, one family per file ----
void RegisterCatalogRoutes(App& app);  // user and worker catalogue, downloads, publish
void RegisterFileRoutes(App& app);     // api/file/*, the object storage
void RegisterLoginRoutes(App& app);    // login polling, browser pages, logout, health
void RegisterDeviceRoutes(App& app);   // api/skill/agent/*
void RegisterControlRoutes(App& app);  // /__control/*, redirect hops, faults

}  // namespace hivekit::registryserver::internal
