// httpx: the one HTTP client every exchange with the registry server goes
// through. It knows the server's base URL, attaches the identity headers,
// speaks JSON in both directions, unpacks the server's reply envelope and turns
// every failure into an APIError. It also decides which server the program
// talks to (production or test, overridable from the environment).
//
// libcurl is opened on the first request, never at start-up. Redirects are
// followed here, not by libcurl, so that identity headers never reach another
// host.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "httpx/codes.hpp"

namespace hivekit::httpx {

// ---- Server settings (read from the environment on every call) ----

// Whether the test server is selected: MAV_CLI_TEST is "1", "on", "yes" or "true".
bool TestEnvironment();
// The API base URL of the current environment: HIVEKIT_API_URL when set, else
// the build setting; trailing "/" removed.
std::string ResolveAPIBaseURL();
// The web origin of the current environment: HIVEKIT_WEB_URL when set, else
// the build setting; trailing "/" removed.
std::string ResolveWebOrigin();

// ---- Errors ----

// Every failure of this package. HTTPStatus 0 means no reply arrived; Code -1
// means the server gave no business code.
struct APIError {
  int HTTPStatus = 0;
  int Code = -1;
  std::string Message;

  // "server 请求失败 (http=%d code=%d): %s"
  std::string Text() const;

  bool IsDeviceUserForbidden() const { return Code == kCodeDeviceUserForbidden; }
  bool IsDeviceAuthExpired() const { return Code == kCodeDeviceAuthExpired; }
  bool IsDeviceCredInvalid() const { return Code == kCodeDeviceCredInvalid; }
  bool IsReplayExpired() const { return Code == kCodeReplayExpired; }
};

// An Error whose text is api.Text() and whose payload is `api`.
Error MakeError(APIError api);
// The APIError carried by `err` through any wrapping, or null.
const APIError* AsAPIError(const Error& err);

// ---- Requests ----

// Query keys and values; encoded with keys in ascending byte order.
using Query = std::map<std::string, std::string>;
// Extra request headers, set after the client's own (a map entry replaces a
// header of the same name, compared case-insensitively).
using Headers = std::map<std::string, std::string>;

// "k1=v1&k2=v2" with keys ascending and every part form-encoded (blank as "+").
std::string EncodeQuery(const Query& query);
// One value form-encoded: unreserved characters kept, blank as "+", others %XX.
std::string QueryEscape(std::string_view value);
// The URL without user information, query and fragment: safe for logs and error texts.
std::string RedactURL(std::string_view url);

namespace internal {
class Exchange;
class HeaderList;
}  // namespace internal

// A reply whose body the caller reads. Reading drives the transfer, so a large
// or endless body is never held in memory; the client's time limit and the
// request's context still apply. Closing (or destroying) ends the transfer.
class Response {
 public:
  Response();
  explicit Response(std::unique_ptr<internal::Exchange> exchange);
  ~Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;

  int Status() const;
  // The first value of the reply header `name` (any case), empty when absent.
  std::string Header(std::string_view name) const;
  // Up to buf.size() bytes of the body; 0 at its end. Fails on a broken
  // transfer, the time limit or the context ending.
  Result<std::size_t> Read(std::span<char> buf);
  // The rest of the body.
  Result<std::string> ReadAll();
  // Ends the transfer; later reads return 0 bytes.
  void Close();

 private:
  std::unique_ptr<internal::Exchange> exchange_;
};

struct RawReply {
  int Status = 0;
  std::string Body;
};

struct DownloadReply {
  Response Body;          // status 200, not yet read
  std::string Integrity;  // the reply header X-Integrity, may be empty
};

// What a JSON reply says: for status 200 the envelope's data (null when
// absent), or the business error when its code is not 0; for any other status
// the server's error. Failures are APIErrors.
Result<nlohmann::json> DecodeReply(int status, std::string_view body);

// ---- Client ----

class Client;
// Applied by New, in order, after the fields are set.
using Option = std::function<void(Client&)>;
// The worker token (blanks removed) replaces the login token's cookie.
Option WithWorkerToken(std::string_view token);
// The device token, sent as device-token beside any other identity.
Option WithDeviceToken(std::string_view token);
// Replaces the 30 s limit on one exchange (tests use a short one).
Option WithTimeout(std::chrono::milliseconds limit);

inline constexpr std::chrono::milliseconds kDefaultTimeout{30000};

// One server identity: base URL, login/worker/device token, web origin.
// Immutable after New; safe to use from several threads at once.
class Client {
 public:
  Client() = default;

  const std::string& BaseURL() const { return base_url_; }
  const std::string& WebOrigin() const { return web_origin_; }

  // GET; the reply's data is decoded into *result (left untouched when data is
  // absent or null; result may be null).
  template <class T>
  Status GetJSON(const Context& ctx, std::string_view path, const Query& query, T* result) const {
    return Decode(DoJSON(ctx, "GET", path, query, nullptr, nullptr), result);
  }
  // POST of `body` as JSON (no body when null), reply handled as GetJSON.
  template <class T>
  Status PostJSON(const Context& ctx, std::string_view path, const nlohmann::ordered_json* body,
                  T* result) const {
    return Decode(DoJSON(ctx, "POST", path, {}, body, nullptr), result);
  }
  // As PostJSON, with extra request headers.
  template <class T>
  Status PostJSONHeaders(const Context& ctx, std::string_view path,
                         const nlohmann::ordered_json* body, const Headers& headers,
                         T* result) const {
    return Decode(DoJSON(ctx, "POST", path, {}, body, &headers), result);
  }

  // The reply's envelope data (null when absent): the untyped form of the above.
  Result<nlohmann::json> DoJSON(const Context& ctx, std::string_view method, std::string_view path,
                                const Query& query, const nlohmann::ordered_json* body,
                                const Headers* headers) const;

  // GET; the whole body and the status, whatever the status. Only a transport
  // failure is an error; a body cut short gives what arrived.
  Result<RawReply> GetRaw(const Context& ctx, std::string_view path) const;

  // GET of an event stream (Accept: text/event-stream), without a time limit.
  // Status 200 gives the open reply; others the server's error.
  Result<Response> GetStream(const Context& ctx, std::string_view path, const Query& query,
                             const Headers& headers) const;

  // GET of a file. Status 200 gives the open body and X-Integrity.
  Result<DownloadReply> Download(const Context& ctx, std::string_view path,
                                 const Query& query) const;
  // As Download, and the named headers are dropped from every request
  // after a redirect (even to the same host).
  Result<DownloadReply> DownloadWithoutRedirectHeaders(const Context& ctx, std::string_view path,
                                                       const Query& query,
                                                       const std::vector<std::string>& strip) const;

  // PUT of `bytes`; returns the reply's ETag. A URL beginning with "/" is a path
  // on the API server and carries the identity headers; any other URL is a
  // pre-signed storage address and carries none. `on_sent`, when given, hears
  // how many bytes of `bytes` have gone out so far, as the transfer proceeds.
  Result<std::string> PutPresigned(const Context& ctx, std::string_view url, std::string_view bytes,
                                   const std::function<void(std::int64_t)>& on_sent = {}) const;

 private:
  friend Client New(std::string_view base_url, std::string_view token,
                    const std::vector<Option>& options);
  friend Option WithWorkerToken(std::string_view token);
  friend Option WithDeviceToken(std::string_view token);
  friend Option WithTimeout(std::chrono::milliseconds limit);

  // Disable-Snake, Origin, Referer, then the worker token or the login
  // cookie, then the device token.
  void SetAuthHeaders(internal::HeaderList& headers) const;
  static Status DecodeInto(const nlohmann::json& data, const std::function<void()>& decode);
  template <class T>
  static Status Decode(Result<nlohmann::json> data, T* result) {
    HK_TRY_ASSIGN(auto json, std::move(data));
    if (result == nullptr || json.is_null()) return {};
    return DecodeInto(json, [&] { json.get_to(*result); });
  }

  std::string base_url_;
  std::string token_;
  std::string worker_token_;
  std::string device_token_;
  std::string web_origin_;
  std::chrono::milliseconds timeout_ = kDefaultTimeout;
};

// A client for `base_url` (trailing "/" removed) with the login token (may be
// empty) and the web origin of the current environment, then the options.
Client New(std::string_view base_url, std::string_view token,
           const std::vector<Option>& options = {});

}  // namespace hivekit::httpx
