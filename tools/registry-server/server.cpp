/*
 * Runs the registry's HTTP server from start to stop and holds the helpers its route handlers
 * share. Server::Start checks the options, loads the store, applies the seed, registers the
 * routes, binds the port and only then starts the listener thread. A request passes the
 * pre-routing hook, then Guard, which may inject a fault and turns exceptions into replies, and
 * then a handler that uses the Require and Reply functions. All of them work on one App, which the
 * handlers hold by reference, so Stop has to join the listener before the App is destroyed.
 */
#include "registry-server/server.hpp"

#include <arpa/inet.h>

#include <filesystem>

#include "base/strings.hpp"
#include "registry-server/app.hpp"
#include "registry-server/util.hpp"

namespace hivekit::registryserver {
namespace {

using json = nlohmann::json;

// 600000 ms, in the unit of NowMillis, because the two are added to form a code's deadline.
constexpr int64_t kLoginCodeTTLMillis = 10 * 60 * 1000;
// Event streams hold a worker each for as long as they are open.
constexpr size_t kWorkerThreads = 32;
// Upload parts are 5 MiB; JSON bodies are small.
constexpr size_t kMaxRequestBody = 64 * 1024 * 1024;

// Rebuilds the document with converted keys at every depth, including objects inside arrays.
// Values are copied unchanged, even strings that look like keys.
json SnakeKeys(const json& value) {
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : value.items()) out[SnakeCase(k)] = SnakeKeys(v);
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) out.push_back(SnakeKeys(v));
    return out;
  }
  return value;
}

// The clock is read once, so serverTime and responseTime are equal in a reply.
json Meta(int code, const std::string& message) {
  int64_t now = NowMillis();
  return {{"serverTime", now},
          {"code", code},
          {"message", message},
          {"responseTime", now},
          {"requestId", RandomHex(8)}};
}

// Messages can echo request text such as a path or key. With the replace handler, invalid UTF-8
// becomes a replacement character; the default would throw, and could do so inside Guard's own
// catch block.
std::string Dump(const json& doc) {
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  in_addr addr{};
  std::string text(host);
  return inet_pton(AF_INET, text.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

// Required members are read with at(), which throws when they are absent; optional ones use
// value() with a default. A missing name or a member of the wrong type ends in the catch below, so
// the caller gets a complete Seed or an error, never part of one.
Result<Seed> ParseSeed(const json& doc) {
  if (!doc.is_object()) return Fail("seed: expected a JSON object");
  Seed seed;
  try {
    for (const auto& u : doc.value("users", json::array())) {
      seed.Users.push_back(SeedUser{u.at("name").get<std::string>(), u.value("token", ""),
                                    u.value("userId", ""), u.value("tenantManager", false),
                                    u.value("skillAccess", true)});
    }
    for (const auto& w : doc.value("workers", json::array())) {
      // A worker may be a bare token string or an object with a token and an optional name.
      if (w.is_string()) {
        seed.Workers.push_back(SeedWorker{w.get<std::string>(), ""});
      } else {
        seed.Workers.push_back(SeedWorker{w.at("token").get<std::string>(), w.value("name", "")});
      }
    }
    for (const auto& g : doc.value("groups", json::array())) {
      SeedGroup group{g.at("name").get<std::string>(), g.value("id", ""), {}};
      for (const auto& s : g.value("skills", json::array())) {
        // The short form, a bare skill name, means the latest version with the three Auto flags
        // left at their default of true.
        if (s.is_string()) {
          group.Skills.push_back(SeedGroupSkill{s.get<std::string>(), "latest"});
          continue;
        }
        group.Skills.push_back(
            SeedGroupSkill{s.at("name").get<std::string>(), s.value("versionPolicy", "latest"),
                           s.value("autoInstall", true), s.value("autoUpdate", true),
                           s.value("autoRemove", true)});
      }
      seed.Groups.push_back(std::move(group));
    }
    for (const auto& d : doc.value("devices", json::array())) {
      seed.Devices.push_back(SeedDevice{
          d.at("deviceId").get<std::string>(), d.value("refreshToken", ""), d.value("user", ""),
          d.value("deviceName", ""), d.value("platform", ""),
          d.value("groups", std::vector<std::string>{}), d.value("subscriptionEnabled", true)});
    }
  } catch (const json::exception& e) {
    return Fail(std::string("seed: ") + e.what());
  }
  return seed;
}

namespace internal {

// ---- login codes ----

void LoginCodes::Authorise(const std::string& code, json record) {
  // Expired codes are dropped on each authorisation, which keeps abandoned logins from piling up
  // without a timer. Authorising a code again replaces its record and restarts its ten minutes.
  int64_t now = NowMillis();
  std::lock_guard lock(mu_);
  std::erase_if(codes_, [now](const auto& kv) { return kv.second.second <= now; });
  codes_[code] = {std::move(record), now + kLoginCodeTTLMillis};
}

// Unknown and expired codes both give null, which the token endpoint reports as a login still
// pending.
json LoginCodes::Take(const std::string& code) {
  std::lock_guard lock(mu_);
  auto it = codes_.find(code);
  if (it == codes_.end()) return nullptr;
  // A code is good for one login: the record leaves the server once.
  json record = std::move(it->second.first);
  // The deadline is read before the erase, which invalidates the iterator. An expired entry is
  // removed too, but its record is not handed out.
  bool live = it->second.second > NowMillis();
  codes_.erase(it);
  return live ? record : json(nullptr);
}

// ---- the running server ----

App::App(Options o)
    : opts(std::move(o)),
      store(opts.DataDir / "state.json", opts.AccessTokenTTL, opts.SessionTTL),
      objects(opts.DataDir, RandomHex(32)) {}

// Returns true as soon as the server is stopping, at once if it already is, and false after the
// full delay. A caller that gets true should give up its wait.
bool App::SleepUnlessStopping(std::chrono::milliseconds d) {
  std::unique_lock lock(stop_mu);
  return stop_cv.wait_for(lock, d, [this] { return stopping; });
}

bool App::RedirectAllowed(const std::string& url_text) const {
  std::string origin = OriginOf(url_text);
  if (origin.empty()) return false;
  if (origin == OriginOf(url)) return true;
  // The server's own address uses the configured host, such as 127.0.0.1. A browser that came in
  // through localhost has a different origin text, so that form is accepted separately.
  if (origin == "http://localhost:" + std::to_string(http_port)) return true;
  return !opts.WebOrigin.empty() && origin == OriginOf(opts.WebOrigin);
}

void App::NotifyRevision(const RevisionChange& change) {
  hub.Send(change.DeviceId,
           {FormatEvent("", "config", json{{"deviceRevision", change.Revision}}.dump()), true});
}

Handler Guard(App& app, Handler handler) {
  return [&app, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    try {
      // Faults apply only under TestControl. When ApplyFault returns true the real handler is
      // skipped.
      if (app.opts.TestControl && ApplyFault(app, req, res)) return;
      // Anything derived from std::exception, such as a JSON type error in a handler, becomes a
      // 500 envelope here.
      handler(req, res);
    } catch (const std::exception& e) {
      ReplyEnvelope(res, 500, kCodeInternal, std::string("服务器内部错误: ") + e.what());
    }
  };
}

void ReplyData(const httplib::Request& req, httplib::Response& res, json data) {
  // A Disable-Snake header of "true", in any letter case, keeps the data's keys as the handler
  // wrote them. Only data is converted; meta keeps serverTime and requestId either way.
  bool camel = ToLowerAscii(TrimSpace(req.get_header_value("Disable-Snake"))) == "true";
  ReplyDataAsIs(res, camel ? std::move(data) : SnakeKeys(data));
}

void ReplyDataAsIs(httplib::Response& res, json data) {
  json doc = {{"data", std::move(data)}, {"meta", Meta(0, "success")}};
  res.status = 200;
  res.set_content(Dump(doc), "application/json; charset=utf-8");
}

// The HTTP status and the envelope code are independent: a pending login is sent as 200 with a
// non-zero code, so clients must read meta.code.
void ReplyEnvelope(httplib::Response& res, int http_status, int code, const std::string& message) {
  json doc = {{"data", nullptr}, {"meta", Meta(code, message)}};
  res.status = http_status;
  res.set_content(Dump(doc), "application/json; charset=utf-8");
}

void ReplyError(httplib::Response& res, const Error& err, bool json_operation) {
  if (const auto* refusal = err.As<Refusal>()) {
    int status = refusal->HttpStatus;
    // For JSON operations a refusal travels in the envelope code over HTTP 200, while 401 stays
    // visible as a status. A 403 becomes 200 with its code unchanged. Errors that are not a
    // Refusal are 500 in both modes.
    if (json_operation && status != 401) status = 200;
    ReplyEnvelope(res, status, refusal->Code, err.message());
    return;
  }
  ReplyEnvelope(res, 500, kCodeInternal, err.message());
}

Result<json> ParseBody(const httplib::Request& req) {
  if (TrimSpace(req.body).empty()) return Fail(Refuse(400, kCodeBadRequest, "请求体为空"));
  // With exceptions turned off, bad JSON gives a discarded value, which becomes a 400 instead of
  // reaching Guard as a 500.
  json doc = json::parse(req.body, nullptr, false);
  if (doc.is_discarded()) return Fail(Refuse(400, kCodeBadRequest, "请求体不是合法的 JSON"));
  // Handlers look members up by name right away, so arrays and plain values are turned away here.
  if (!doc.is_object()) return Fail(Refuse(400, kCodeBadRequest, "请求体必须是 JSON 对象"));
  return doc;
}

// A missing member and one of another type both read as empty, so callers cannot tell them apart.
std::string StringMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string Param(const httplib::Request& req, const std::string& key) {
  return req.get_param_value(key);
}

std::string SessionToken(const httplib::Request& req) {
  size_t n = req.get_header_value_count("Cookie");
  for (size_t i = 0; i < n; ++i) {
    for (const auto& pair : Split(req.get_header_value("Cookie", i), ';')) {
      std::string_view p = TrimSpace(pair);
      // Splitting at the first "=" keeps later ones in the value: "a=1; SESSION=abc=" gives
      // "abc=". The first SESSION found wins, across all Cookie headers.
      auto eq = p.find('=');
      if (eq != std::string_view::npos && TrimSpace(p.substr(0, eq)) == "SESSION") {
        return std::string(TrimSpace(p.substr(eq + 1)));
      }
    }
  }
  return "";
}

// On nullopt the 401 reply is already written, so the caller must return without replying again.
// The other Require functions follow the same rule.
std::optional<User> RequireUser(App& app, const httplib::Request& req, httplib::Response& res) {
  if (auto user = app.store.UserBySession(SessionToken(req))) return user;
  ReplyEnvelope(res, 401, kCodeUnauthorized, "登录态缺失或失效,请重新登录");
  return std::nullopt;
}

bool RequireWorker(App& app, const httplib::Request& req, httplib::Response& res) {
  if (app.store.WorkerValid(std::string(TrimSpace(req.get_header_value("X-Worker-Token"))))) {
    return true;
  }
  ReplyEnvelope(res, 401, kCodeUnauthorized, "Worker Token 缺失或无效");
  return false;
}

std::optional<Device> RequireDevice(App& app, const httplib::Request& req, httplib::Response& res,
                                    bool group_call) {
  if (auto device = app.store.DeviceByAccess(req.get_header_value("device-token"))) return device;
  // Group calls report a bad credential as HTTP 200 with its own code, which asks the device to
  // renew its access token; other calls get a plain 401.
  if (group_call) {
    ReplyEnvelope(res, 200, kCodeDeviceCredInvalid, "设备凭证无效,请续期 access token");
  } else {
    ReplyEnvelope(res, 401, kCodeUnauthorized, "device-token 缺失或失效");
  }
  return std::nullopt;
}

std::optional<Reader> RequireReader(App& app, const httplib::Request& req, httplib::Response& res) {
  // The session is tried first, but a stale cookie does not end the request: a valid device-token
  // is still accepted, and the reader is then the user the device is bound to.
  if (auto user = app.store.UserBySession(SessionToken(req))) return Reader{user};
  if (auto device = app.store.DeviceByAccess(req.get_header_value("device-token"))) {
    return Reader{app.store.FindUser(device->User)};
  }
  ReplyEnvelope(res, 401, kCodeUnauthorized, "登录态缺失或失效,请重新登录");
  return std::nullopt;
}

}  // namespace internal

// ---- Server ----

Result<std::unique_ptr<Server>> Server::Start(Options options) {
  if (options.DataDir.empty()) return Fail("registry server: a data folder is required");
  // Checked before the data folder is created, so a refused start leaves nothing on disk.
  if (options.TestControl && !IsLoopbackHost(options.Host)) {
    return Fail("registry server: --test-control is only allowed on a loopback address");
  }
  std::error_code ec;
  std::filesystem::create_directories(options.DataDir, ec);
  if (ec) return Fail("mkdir " + options.DataDir.string() + ": " + ec.message());

  std::unique_ptr<Server> server(new Server());
  server->app_ = std::make_unique<internal::App>(std::move(options));
  internal::App& app = *server->app_;
  // The saved state must be loaded first, since the seed is applied on top of it. If either step
  // fails, the half-built Server is destroyed; its Stop returns at once because no thread has
  // started.
  HK_TRY(app.store.Load());
  HK_TRY(app.store.ApplySeed(app.opts.Preload));

  // The HTTP library takes ownership of the pool, so the raw new is not leaked.
  app.http.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  // One request per connection: the HTTP library's stop cannot interrupt a
  // worker waiting on an idle kept-alive connection, so every Stop (one per
  // test) would wait out the keep-alive time. A loopback connect costs far less.
  app.http.set_keep_alive_max_count(1);
  app.http.set_payload_max_length(kMaxRequestBody);
  app.http.set_read_timeout(30);
  app.http.set_write_timeout(30);
  // Replies go out as a header write and a body write; with Nagle's algorithm
  // the body waits for the client's delayed acknowledgement, 40 ms a reply.
  app.http.set_tcp_nodelay(true);

  app.http.set_pre_routing_handler([&app](const httplib::Request& req, httplib::Response&) {
    // A POST or PUT that declares no length carries no body (the client sends
    // "no body at all" for the token refresh and logout). The HTTP library
    // would refuse it with 400 before any handler runs, so it is given the
    // length it means. The request object is the library's own mutable one.
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding") &&
        (req.method == "POST" || req.method == "PUT")) {
      const_cast<httplib::Request&>(req).set_header("Content-Length", "0");
    }
    if (app.opts.TestControl) internal::LogRequest(app, req);
    // Unhandled lets normal routing continue after the hook.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  if (app.opts.TestControl) internal::RegisterControlRoutes(app);
  internal::RegisterCatalogRoutes(app);
  internal::RegisterFileRoutes(app);
  internal::RegisterLoginRoutes(app);
  internal::RegisterDeviceRoutes(app);
  // The library tries patterns in the order they were registered, so these catch-alls must come
  // after the real routes or they would hide them.
  auto not_found = [](const httplib::Request& req, httplib::Response& res) {
    internal::ReplyEnvelope(res, 404, kCodeNotFound, "接口不存在: " + req.path);
  };
  app.http.Get(".*", not_found);
  app.http.Post(".*", not_found);
  app.http.Put(".*", not_found);
  app.http.Delete(".*", not_found);

  const std::string& host = app.opts.Host;
  int port = app.opts.Port;
  // Port 0 lets the system choose. Both ways of binding report failure as a port of zero or less,
  // and the message then names the port that was asked for.
  if (port == 0) {
    port = app.http.bind_to_any_port(host);
  } else if (!app.http.bind_to_port(host, port)) {
    port = -1;
  }
  if (port <= 0) {
    return Fail("registry server: cannot listen on " + host + ":" + std::to_string(app.opts.Port));
  }
  // The port and URL are set before the thread starts because handlers read them to sign addresses
  // and check redirects.
  app.http_port = port;
  std::string shown =
      host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
  app.url = "http://" + shown + ":" + std::to_string(port);
  app.thread = std::thread([&app] {
    app.http.listen_after_bind();
    // Tells Stop that listening has ended, so its wait loop finishes even if the server never got
    // to run.
    app.listen_returned = true;
  });
  return server;
}

Server::~Server() { Stop(); }

const std::string& Server::URL() const { return app_->url; }

int Server::Port() const { return app_->http_port; }

void Server::Stop() {
  // After the first Stop the thread is no longer joinable, so later calls, including the
  // destructor's, do nothing.
  if (!app_ || !app_->thread.joinable()) return;
  {
    // Setting the flag under the mutex closes the gap between a sleeper's check and its wait,
    // where the notification could be missed.
    std::lock_guard lock(app_->stop_mu);
    app_->stopping = true;
  }
  app_->stop_cv.notify_all();
  // Sleepers are woken and event streams closed before stop() and join(), since the listener
  // returns only after its workers finish and an open stream would hold one of them.
  app_->hub.CloseAll(false);
  // listen_after_bind may not have reached its accept loop yet; stop() before
  // that point would be lost.
  while (!app_->http.is_running() && !app_->listen_returned) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  app_->http.stop();
  app_->thread.join();
}

}  // namespace hivekit::registryserver
