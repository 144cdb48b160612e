#include <build_settings.hpp>
#include <charconv>

#include "base/decode.hpp"
#include "base/json.hpp"
#include "base/jsondepth.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "httpx/exchange.hpp"
#include "httpx/fetch.hpp"
#include "httpx/httpx.hpp"

namespace hivekit::httpx {

namespace {

constexpr std::size_t kErrorMessageRunes = 300;
constexpr std::size_t kPutErrorBytes = 2048;

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string SettingOr(const char* env, std::string_view fallback) {
  std::string value(TrimSpace(Getenv(env)));
  return TrimTrailingSlashes(value.empty() ? fallback : value);
}

// ---- plain http only towards this machine ----

// Tokens travel in headers, so the server's own address must not be plain
// http unless the server is on this machine (the local registry and tests).
Status CheckServerURL(std::string_view base_url) {
  if (!StartsWith(ToLowerAscii(base_url), "http://") || SecureOrLoopback(base_url)) return {};
  return Fail("plain http is accepted only for loopback addresses: " +
              internal::RedactURL(base_url));
}

// ---- replies ----

struct Envelope {
  nlohmann::json Data;  // null when absent
  int Code = 0;
  std::string Message;
};

// The envelope as the server's other clients decode it: a null body is an
// empty envelope, anything but an object is an error.
Result<Envelope> ParseEnvelope(std::string_view body) {
  HK_TRY(jsonraw::CheckDepth(body));
  Envelope env;
  try {
    auto j = nlohmann::json::parse(body);
    if (j.is_null()) return env;
    if (!j.is_object()) return decode::Expected({}, "an object", decode::KindNameOfTree(j));
    // Moved, not copied: a list reply's data is most of a large tree.
    if (auto it = j.find("data"); it != j.end()) env.Data = std::move(*it);
    if (auto it = j.find("meta"); it != j.end() && !it->is_null()) {
      if (!it->is_object())
        return decode::Expected("\"meta\"", "an object", decode::KindNameOfTree(*it));
      if (auto c = it->find("code"); c != it->end() && !c->is_null()) {
        if (!c->is_number_integer())
          return decode::Expected("\"code\" of \"meta\"", "an integer", decode::KindNameOfTree(*c));
        env.Code = c->get<int>();
      }
      if (auto m = it->find("message"); m != it->end() && !m->is_null()) {
        if (!m->is_string())
          return decode::Expected("\"message\" of \"meta\"", "a string",
                                  decode::KindNameOfTree(*m));
        env.Message = m->get<std::string>();
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  return env;
}

// The standard reason phrase of a status, empty for an unknown one.
std::string_view ReasonPhrase(int status) {
  static constexpr std::pair<int, std::string_view> kPhrases[] = {
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return phrase;
  return {};
}

APIError ErrorFromResponse(int status, std::string_view body) {
  if (!body.empty()) {
    if (auto env = ParseEnvelope(body); env && !env->Message.empty())
      return {status, env->Code != 0 ? env->Code : -1, env->Message};
  }
  try {
    // Too deep a body is shown as text, like any other that is not JSON.
    auto j = jsonraw::CheckDepth(body) ? nlohmann::json::parse(body) : nlohmann::json();
    if (j.is_object()) {
      for (const char* key : {"message", "msg"}) {
        auto it = j.find(key);
        if (it != j.end() && it->is_string() && !TrimSpace(it->get<std::string>()).empty())
          return {status, -1, it->get<std::string>()};
      }
    }
  } catch (const nlohmann::json::exception&) {
  }
  std::string message(TrimSpace(body));
  if (RuneCount(message) > kErrorMessageRunes)
    message = FirstRunes(message, kErrorMessageRunes) + "…";
  if (message.empty()) message = std::string(ReasonPhrase(status));
  if (status == 401) message = "登录态缺失或失效(请检查 ~/.mav_auth_info)";
  return {status, -1, message};
}

// The body up to `limit` bytes; a broken transfer gives what arrived.
std::string ReadLenient(Response& r, std::size_t limit = std::string::npos) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buf, limit - out.size());
    auto n = r.Read(std::span<char>(buf, want));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Error Unexpected(int status, int code, std::string message) {
  return MakeError({status, code, std::move(message)});
}

}  // namespace

// ---- settings ----

bool TestEnvironment() { return EnvTruthy(Getenv("MAV_CLI_TEST")); }

std::string ResolveAPIBaseURL() {
  return SettingOr("HIVEKIT_API_URL", TestEnvironment() ? build::kTestApiUrl : build::kProdApiUrl);
}

std::string ResolveWebOrigin() {
  return SettingOr("HIVEKIT_WEB_URL", TestEnvironment() ? build::kTestWebUrl : build::kProdWebUrl);
}

// ---- errors ----

std::string APIError::Text() const {
  return "server 请求失败 (http=" + std::to_string(HTTPStatus) + " code=" + std::to_string(Code) +
         "): " + Message;
}

Error MakeError(APIError api) {
  std::string text = api.Text();
  return Error(std::move(text), std::move(api));
}

const APIError* AsAPIError(const Error& err) { return err.As<APIError>(); }

// ---- query encoding ----

std::string QueryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EncodeQuery(const Query& query) {
  std::string out;
  for (const auto& [key, value] : query) {
    if (!out.empty()) out += '&';
    out += QueryEscape(key) + "=" + QueryEscape(value);
  }
  return out;
}

// ---- Response ----

Response::Response() = default;
Response::Response(std::unique_ptr<internal::Exchange> exchange) : exchange_(std::move(exchange)) {}
Response::~Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;

int Response::Status() const { return exchange_ ? exchange_->StatusCode() : 0; }

std::string Response::Header(std::string_view name) const {
  return exchange_ ? exchange_->Header(name) : std::string();
}

Result<std::size_t> Response::Read(std::span<char> buf) {
  if (!exchange_) return 0;
  return exchange_->Read(buf);
}

Result<std::string> Response::ReadAll() {
  // A declared length sizes the buffer once, so a large download is neither
  // copied through every doubling of the string nor faulted in twice. The
  // declaration is only a hint: a body longer or shorter still reads right.
  std::string out;
  size_t declared = 0;
  std::string length = Header("Content-Length");
  if (auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
      ec == std::errc() && end == length.data() + length.size() && declared <= (size_t{1} << 29))
    out.reserve(declared + 1);
  char buf[65536];
  for (;;) {
    HK_TRY_ASSIGN(auto n, Read(buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

void Response::Close() {
  if (exchange_) exchange_->Close();
}

Result<nlohmann::json> DecodeReply(int status, std::string_view body) {
  if (status != 200) return std::unexpected(MakeError(ErrorFromResponse(status, body)));
  auto env = ParseEnvelope(body);
  if (!env) return std::unexpected(Unexpected(200, -1, "parse envelope: " + env.error().message()));
  if (env->Code != 0) return std::unexpected(Unexpected(200, env->Code, env->Message));
  return std::move(env->Data);
}

// ---- Client ----

Option WithWorkerToken(std::string_view token) {
  return [t = std::string(TrimSpace(token))](Client& c) { c.worker_token_ = t; };
}

Option WithDeviceToken(std::string_view token) {
  return [t = std::string(token)](Client& c) { c.device_token_ = t; };
}

Option WithTimeout(std::chrono::milliseconds limit) {
  return [limit](Client& c) { c.timeout_ = limit; };
}

Client New(std::string_view base_url, std::string_view token, const std::vector<Option>& options) {
  Client c;
  c.base_url_ = TrimTrailingSlashes(base_url);
  c.token_ = std::string(token);
  c.web_origin_ = ResolveWebOrigin();
  for (const auto& opt : options) opt(c);
  return c;
}

Status Client::DecodeInto(const nlohmann::json& /*data*/, const std::function<void()>& decode) {
  try {
    decode();
  } catch (const std::exception& e) {
    return std::unexpected(Unexpected(200, -1, std::string("parse data: ") + e.what()));
  }
  return {};
}

void Client::SetAuthHeaders(internal::HeaderList& h) const {
  h.Set("Disable-Snake", "true");
  h.Set("Origin", web_origin_);
  h.Set("Referer", web_origin_ + "/");
  if (!worker_token_.empty()) {
    h.Set("X-Worker-Token", worker_token_);
  } else if (!token_.empty()) {
    h.Set("Cookie", "SESSION=" + token_);
  }
  if (!device_token_.empty()) h.Set("device-token", device_token_);
}

// newRequest: base URL, one "/", the path without its leading "/", the query.
static Result<internal::Request> BuildRequest(std::string_view method, const std::string& base_url,
                                              std::string_view path, const Query& query) {
  if (auto ok = CheckServerURL(base_url); !ok)
    return std::unexpected(Unexpected(0, -1, "build request: " + ok.error().message()));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  internal::Request req;
  req.Method = std::string(method);
  req.URL = base_url + "/" + std::string(path);
  if (!query.empty()) req.URL += "?" + EncodeQuery(query);
  return req;
}

Result<nlohmann::json> Client::DoJSON(const Context& ctx, std::string_view method,
                                      std::string_view path, const Query& query,
                                      const nlohmann::ordered_json* body,
                                      const Headers* headers) const {
  std::optional<std::string> encoded;
  if (body) {
    auto text = EncodeJSON(*body, JsonStyle::kCompact);
    if (!text) return std::unexpected(Unexpected(0, -1, "marshal body: " + text.error().message()));
    encoded = std::move(*text);
  }
  HK_TRY_ASSIGN(auto req, BuildRequest(method, base_url_, path, query));
  SetAuthHeaders(req.Headers);
  req.Headers.Set("Accept", "application/json");
  if (method != "GET") {
    req.Headers.Set("Content-Type", "application/json; charset=utf-8");
    req.Body = encoded.value_or("");
  }
  if (headers)
    for (const auto& [name, value] : *headers) req.Headers.Set(name, value);

  HK_TRY_ASSIGN(auto ex, internal::Send(ctx, std::move(req), internal::Policy{timeout_, {}}));
  Response reply(std::move(ex));
  if (reply.Status() != 200) return DecodeReply(reply.Status(), ReadLenient(reply));
  auto text = reply.ReadAll();
  if (!text) return std::unexpected(Unexpected(200, -1, "read body: " + text.error().message()));
  return DecodeReply(200, *text);
}

Result<RawReply> Client::GetRaw(const Context& ctx, std::string_view path) const {
  HK_TRY_ASSIGN(auto req, BuildRequest("GET", base_url_, path, {}));
  SetAuthHeaders(req.Headers);
  req.Headers.Set("Accept", "application/json");
  HK_TRY_ASSIGN(auto ex, internal::Send(ctx, std::move(req), internal::Policy{timeout_, {}}));
  Response reply(std::move(ex));
  RawReply out;
  out.Status = reply.Status();
  out.Body = ReadLenient(reply);
  return out;
}

Result<Response> Client::GetStream(const Context& ctx, std::string_view path, const Query& query,
                                   const Headers& headers) const {
  HK_TRY_ASSIGN(auto req, BuildRequest("GET", base_url_, path, query));
  SetAuthHeaders(req.Headers);
  req.Headers.Set("Accept", "text/event-stream");
  for (const auto& [name, value] : headers) req.Headers.Set(name, value);
  // The event stream stays open as long as the server keeps it: no time limit.
  HK_TRY_ASSIGN(auto ex, internal::Send(ctx, std::move(req), {}));
  Response reply(std::move(ex));
  if (reply.Status() != 200)
    return std::unexpected(MakeError(ErrorFromResponse(reply.Status(), ReadLenient(reply))));
  return reply;
}

Result<DownloadReply> Client::Download(const Context& ctx, std::string_view path,
                                       const Query& query) const {
  return DownloadWithoutRedirectHeaders(ctx, path, query, {});
}

Result<DownloadReply> Client::DownloadWithoutRedirectHeaders(
    const Context& ctx, std::string_view path, const Query& query,
    const std::vector<std::string>& strip) const {
  HK_TRY_ASSIGN(auto req, BuildRequest("GET", base_url_, path, query));
  SetAuthHeaders(req.Headers);
  req.Headers.Set("Accept", "application/json");
  HK_TRY_ASSIGN(auto ex, internal::Send(ctx, std::move(req), internal::Policy{timeout_, strip}));
  Response reply(std::move(ex));
  if (reply.Status() != 200)
    return std::unexpected(MakeError(ErrorFromResponse(reply.Status(), ReadLenient(reply))));
  std::string integrity = reply.Header("X-Integrity");
  return DownloadReply{std::move(reply), std::move(integrity)};
}

Result<std::string> Client::PutPresigned(const Context& ctx, std::string_view url,
                                         std::string_view bytes,
                                         const std::function<void(std::int64_t)>& on_sent) const {
  internal::Request req;
  req.Method = "PUT";
  req.BodyView = bytes;  // the caller's bytes outlive this call
  req.OnSent = on_sent;
  if (url.starts_with("/")) {
    if (auto ok = CheckServerURL(base_url_); !ok)
      return std::unexpected(Unexpected(0, -1, "build put request: " + ok.error().message()));
    req.URL = base_url_ + std::string(url);
    SetAuthHeaders(req.Headers);
  } else {
    req.URL = std::string(url);
  }
  HK_TRY_ASSIGN(auto ex, internal::Send(ctx, std::move(req), internal::Policy{timeout_, {}}));
  Response reply(std::move(ex));
  const int status = reply.Status();
  if (status >= 200 && status <= 299) {
    ReadLenient(reply);
    return reply.Header("ETag");
  }
  std::string text(TrimSpace(ReadLenient(reply, kPutErrorBytes)));
  std::string message = "对象存储 PUT 失败";
  if (!text.empty()) message += ": " + text;
  return std::unexpected(Unexpected(status, -1, std::move(message)));
}

}  // namespace hivekit::httpx
