/*
 * Starts and stops the registry server and supplies the helpers its request handlers share. Start
 * checks the options, opens and seeds the store, registers the routes and then listens; from there
 * BeginExchange picks the handler for each request. The Require functions either return the
 * caller's identity or have already written a refusal, ParseBody turns a body into a JSON object,
 * and the Reply functions wrap the outcome in one envelope of data and meta. AddDevice works on
 * the data folder without any network, and Stop takes the event streams down before the HTTP side.
 */
#include "registry-server/server.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/strings.hpp"
#include "registry-server/app.hpp"
#include "registry-server/util.hpp"

namespace hivekit::registryserver {
namespace {

using json = nlohmann::json;

// Ten minutes, or 600,000 ms, counted from the Authorise call that stored the code.
constexpr int64_t kLoginCodeTTLMillis = 10 * 60 * 1000;
// Upload parts are 5 MiB; JSON bodies are small.
constexpr size_t kMaxRequestBody = 64 * 1024 * 1024;

// Routes wait mostly on storage and files, so a few more workers than cores.
size_t WorkerCount() { return std::clamp<size_t>(2 * std::thread::hardware_concurrency(), 4, 16); }

// Rebuilds the tree recursively: object keys go through SnakeCase at any depth, values are copied
// as they are. Two keys that map to the same name collapse into one, and the later one wins.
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

// One clock reading fills both time fields, so they agree within a reply. The request id is drawn
// afresh for each envelope.
json Meta(int code, const std::string& message) {
  int64_t now = NowMillis();
  return {{"serverTime", now},
          {"code", code},
          {"message", message},
          {"responseTime", now},
          {"requestId", RandomHex(8)}};
}

// Compact output. Bytes that are not valid UTF-8 become the replacement character; the default
// handler would throw, and replies can echo request text such as the path in a 404.
std::string Dump(const json& doc) {
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  in_addr addr{};
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(host);
  return inet_pton(AF_INET, text.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

// Members read with at() are required; value() supplies a default when the key is absent, but
// throws when the key is there with the wrong type. Both kinds of exception end up as a seed
// error. Empty names pass here and are refused later, when the store applies the seed.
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
      if (w.is_string()) {
        // A bare string is the token; the empty name becomes "worker" when the seed is applied.
        seed.Workers.push_back(SeedWorker{w.get<std::string>(), ""});
      } else {
        seed.Workers.push_back(SeedWorker{w.at("token").get<std::string>(), w.value("name", "")});
      }
    }
    for (const auto& g : doc.value("groups", json::array())) {
      SeedGroup group{g.at("name").get<std::string>(), g.value("id", ""), {}};
      for (const auto& s : g.value("skills", json::array())) {
        if (s.is_string()) {
          // The short form "x" means the same as an object with only a name: policy "latest" and
          // the three auto flags true.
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
  int64_t now = NowMillis();
  std::lock_guard lock(mu_);
  // Codes nobody picked up are dropped here, so the map does not keep growing with abandoned
  // logins.
  std::erase_if(codes_, [now](const auto& kv) { return kv.second.second <= now; });
  // Authorising a code again replaces its record and restarts its ten minutes.
  codes_[code] = {std::move(record), now + kLoginCodeTTLMillis};
}

// Returns null for an unknown code as well as an expired one, so the caller cannot tell them
// apart.
json LoginCodes::Take(const std::string& code) {
  std::lock_guard lock(mu_);
  auto it = codes_.find(code);
  if (it == codes_.end()) return nullptr;
  // A code is good for one login: the record leaves the server once.
  json record = std::move(it->second.first);
  // Read before the erase, which invalidates the iterator. An expired code is removed too.
  bool live = it->second.second > NowMillis();
  codes_.erase(it);
  return live ? record : json(nullptr);
}

// ---- the running server ----

App::App(Options o)
    : opts(std::move(o)),
      store(opts.DataDir, opts.AccessTokenTTL, opts.SessionTTL),
      objects(opts.DataDir, RandomHex(32)) {}

// Compares whole origins, not prefixes, so a longer host name that merely begins like an allowed
// one does not match. Text without an origin is refused.
bool App::RedirectAllowed(const std::string& url_text) const {
  std::string origin = OriginOf(url_text);
  if (origin.empty()) return false;
  if (origin == OriginOf(url)) return true;
  // Origins are compared as text, so localhost has to be listed beside a url that shows 127.0.0.1.
  if (origin == "http://localhost:" + std::to_string(http_port)) return true;
  return !opts.WebOrigin.empty() && origin == OriginOf(opts.WebOrigin);
}

// Sends just the new number, for example deviceRevision 5; the device has to fetch the
// configuration itself.
void App::NotifyRevision(const RevisionChange& change) {
  hub.Send(change.DeviceId,
           {FormatEvent("", "config", json{{"deviceRevision", change.Revision}}.dump()), true});
}

// Turns an exception from the handler into a 500 envelope, replacing whatever content the handler
// had set before it threw.
Handler Guard(Handler handler) {
  return [handler = std::move(handler)](const Request& req, Response& res) {
    try {
      handler(req, res);
    } catch (const std::exception& e) {
      ReplyEnvelope(res, 500, kCodeInternal, std::string("服务器内部错误: ") + e.what());
    }
  };
}

// Keys are converted unless the Disable-Snake header says "true", in any letter case. The choice
// affects data alone; meta keeps names such as serverTime either way.
void ReplyData(const Request& req, Response& res, json data) {
  bool camel = ToLowerAscii(TrimSpace(req.Header("Disable-Snake"))) == "true";
  ReplyDataAsIs(res, camel ? std::move(data) : SnakeKeys(data));
}

void ReplyDataAsIs(Response& res, json data) {
  json doc = {{"data", std::move(data)}, {"meta", Meta(0, "success")}};
  res.Status = 200;
  res.SetContent(Dump(doc), "application/json; charset=utf-8");
}

void ReplyEnvelope(Response& res, int http_status, int code, const std::string& message) {
  json doc = {{"data", nullptr}, {"meta", Meta(code, message)}};
  res.Status = http_status;
  res.SetContent(Dump(doc), "application/json; charset=utf-8");
}

// For a JSON operation a refusal travels as HTTP 200 with its code in meta, except that 401 stays
// 401. A Refuse(404, kCodeNotFound) thus becomes status 200 with kCodeNotFound. Errors that carry
// no Refusal give 500 in both modes.
void ReplyError(Response& res, const Error& err, bool json_operation) {
  if (const auto* refusal = err.As<Refusal>()) {
    int status = refusal->HttpStatus;
    if (json_operation && status != 401) status = 200;
    ReplyEnvelope(res, status, refusal->Code, err.message());
    return;
  }
  ReplyEnvelope(res, 500, kCodeInternal, err.message());
}

// The parser is told not to throw, so bad syntax shows up as a discarded value. A successful
// result is an object, which is what StringMember's key lookup needs.
Result<json> ParseBody(const Request& req) {
  if (TrimSpace(req.Body).empty()) return Fail(Refuse(400, kCodeBadRequest, "请求体为空"));
  json doc = json::parse(req.Body, nullptr, false);
  if (doc.is_discarded()) return Fail(Refuse(400, kCodeBadRequest, "请求体不是合法的 JSON"));
  if (!doc.is_object()) return Fail(Refuse(400, kCodeBadRequest, "请求体必须是 JSON 对象"));
  return doc;
}

// An absent key and a value of another type, such as the number 5, both read as "".
std::string StringMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Searches the Cookie headers in order and returns the first SESSION value, or "" when there is
// none. The name is case-sensitive.
std::string SessionToken(const Request& req) {
  for (const auto& cookie : req.HeaderValues("Cookie")) {
    for (const auto& pair : Split(cookie, ';')) {
      std::string_view p = TrimSpace(pair);
      // Splits at the first "=", so "SESSION=ab=c" yields "ab=c".
      auto eq = p.find('=');
      if (eq != std::string_view::npos && TrimSpace(p.substr(0, eq)) == "SESSION") {
        return std::string(TrimSpace(p.substr(eq + 1)));
      }
    }
  }
  return "";
}

// When this returns nullopt the 401 reply is already written, so the caller just returns. The
// other Require functions follow the same contract.
std::optional<User> RequireUser(App& app, const Request& req, Response& res) {
  if (auto user = app.store.UserBySession(SessionToken(req))) return user;
  ReplyEnvelope(res, 401, kCodeUnauthorized, "登录态缺失或失效,请重新登录");
  return std::nullopt;
}

bool RequireWorker(App& app, const Request& req, Response& res) {
  if (app.store.WorkerValid(std::string(TrimSpace(req.Header("X-Worker-Token"))))) {
    return true;
  }
  ReplyEnvelope(res, 401, kCodeUnauthorized, "Worker Token 缺失或无效");
  return false;
}

// With group_call the refusal is HTTP 200 carrying kCodeDeviceCredInvalid; otherwise it is a plain
// 401.
std::optional<Device> RequireDevice(App& app, const Request& req, Response& res, bool group_call) {
  if (auto device = app.store.DeviceByAccess(req.Header("device-token"))) return device;
  if (group_call) {
    ReplyEnvelope(res, 200, kCodeDeviceCredInvalid, "设备凭证无效,请续期 access token");
  } else {
    ReplyEnvelope(res, 401, kCodeUnauthorized, "device-token 缺失或失效");
  }
  return std::nullopt;
}

// A browser session is tried before the device token. For a device the Reader holds the user it is
// bound to, which is empty when that user does not exist.
std::optional<Reader> RequireReader(App& app, const Request& req, Response& res) {
  if (auto user = app.store.UserBySession(SessionToken(req))) return Reader{user};
  if (auto device = app.store.DeviceByAccess(req.Header("device-token"))) {
    return Reader{app.store.FindUser(device->User)};
  }
  ReplyEnvelope(res, 401, kCodeUnauthorized, "登录态缺失或失效,请重新登录");
  return std::nullopt;
}

Next BeginExchange(App& app, Request& req, Response& res) {
  // Runs before routing, so requests that match no route are logged as well.
  if (app.opts.TestControl) LogRequest(app, req);
  Next next{app.routes.Find(req)};
  if (next.Run == nullptr) {
    // The result points at app.not_found itself, so that handler must not be replaced while the
    // server runs.
    next.Run = &app.not_found;
    return next;
  }
  // Faults apply to matched routes only. When ApplyFault returns true no handler runs; otherwise
  // the handler keeps its turn, with any delay set in next.
  if (app.opts.TestControl && ApplyFault(app, req, res, &next.Delay)) next.Run = nullptr;
  return next;
}

}  // namespace internal

// ---- Server ----

Result<std::unique_ptr<Server>> Server::Start(Options options) {
  if (options.DataDir.empty()) return Fail("registry server: a data folder is required");
  // Checked before the folder is created, so a refused start leaves nothing on disk.
  if (options.TestControl && !IsLoopbackHost(options.Host)) {
    return Fail("registry server: --test-control is only allowed on a loopback address");
  }
  std::error_code ec;
  std::filesystem::create_directories(options.DataDir, ec);
  if (ec) return Fail("mkdir " + options.DataDir.string() + ": " + ec.message());

  // The constructor is private, which rules out make_unique.
  std::unique_ptr<Server> server(new Server());
  // App draws a new signing key for its object store here, so URLs signed before a restart no
  // longer verify. The options are moved away; read app.opts from now on.
  server->app_ = std::make_unique<internal::App>(std::move(options));
  internal::App& app = *server->app_;
  // The stored state has to be loaded first, because the seed is merged into it.
  HK_TRY(app.store.Open());
  HK_TRY(app.store.ApplySeed(app.opts.Preload));

  if (app.opts.TestControl) internal::RegisterControlRoutes(app);
  internal::RegisterCatalogRoutes(app);
  internal::RegisterFileRoutes(app);
  internal::RegisterLoginRoutes(app);
  internal::RegisterDeviceRoutes(app);
  // Set before Listen, since requests can arrive as soon as the port is open.
  app.not_found = [](const Request& req, Response& res) {
    internal::ReplyEnvelope(res, 404, kCodeNotFound, "接口不存在: " + req.Path);
  };

  ListenSettings listen{.Host = app.opts.Host,
                        .Port = app.opts.Port,
                        .Workers = WorkerCount(),
                        .MaxBody = kMaxRequestBody};
  // The reference stays valid while the unique_ptr to the server is moved around, because App has
  // its own heap allocation.
  auto http = HttpServer::Listen(listen, [&app](Request& req, Response& res) {
    return internal::BeginExchange(app, req, res);
  });
  if (!http) return Fail("registry server: " + http.error().message());
  app.http = std::move(*http);
  // With Port 0 the system picks the port, so the real number is known only now.
  app.http_port = app.http->Port();
  const std::string& host = app.opts.Host;
  std::string shown =
      host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
  app.url = "http://" + shown + ":" + std::to_string(app.http_port);
  return server;
}

Server::~Server() { Stop(); }

const std::string& Server::URL() const { return app_->url; }

int Server::Port() const { return app_->http_port; }

Result<std::string> AddDevice(const std::filesystem::path& data_dir, const NewDevice& device) {
  std::error_code ec;
  // Without the server's data there are no users to bind the device to.
  if (!std::filesystem::is_directory(data_dir, ec))
    return Fail("no data folder " + data_dir.string());
  // The store's constructor needs lifetimes, though registering a device uses neither of them.
  Options defaults;
  Store store(data_dir, defaults.AccessTokenTTL, defaults.SessionTTL);
  HK_TRY(store.Open());
  return store.AddDevice(device);
}

// A second call returns at once because http has been reset. app_ stays, so URL and Port still
// answer after a stop.
void Server::Stop() {
  if (!app_ || !app_->http) return;
  // Streams end cleanly first; the network side then closes what is left.
  app_->hub.CloseAll(false);
  app_->http->Stop();
  app_->http.reset();
}

}  // namespace hivekit::registryserver
