// One HTTP exchange on libcurl: the request, the redirect chain followed here,
// and the reply whose body is pulled by the reader.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "httpx/libcurl.hpp"

namespace hivekit::httpx::internal {

// Request headers in the order they are sent; names compared case-insensitively.
class HeaderList {
 public:
  // Replaces the first header of that name (keeping its place), or appends.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  std::string Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }
  template <class Pred>
  void DelIf(Pred pred) {
    std::erase_if(items_, [&](const auto& item) { return pred(item.first); });
  }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Request {
  std::string Method;  // "GET", "POST", "PUT"
  std::string URL;
  HeaderList Headers;
  std::optional<std::string> Body;  // POST/PUT payload
  // A payload the caller keeps alive until the exchange ends, used when Body
  // is empty: a large upload is sent from where it lies, never copied.
  std::string_view BodyView;
  // Told the bytes of the payload sent so far (libcurl's progress callback).
  std::function<void(std::int64_t)> OnSent;
};

struct Policy {
  std::optional<std::chrono::milliseconds> Timeout;  // whole chain and body; none = no limit
  std::vector<std::string> StripOnRedirect;          // dropped before every redirected request
  bool SecureOnly = false;                           // every URL of the chain SecureOrLoopback
};

// Headers that carry an identity; dropped on a redirect to another origin.
bool IsCredentialHeader(std::string_view name);
// The URL without user information, query and fragment, for error texts.
std::string RedactURL(std::string_view url);
// `Get "url": reason` (the method in Go's capitalisation).
std::string TransportText(std::string_view method, std::string_view url, std::string_view reason);

class Exchange {
 public:
  using Clock = std::chrono::steady_clock;

  Exchange(const CurlApi& api, Context ctx, std::optional<Clock::time_point> deadline);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Sends the request and waits for the reply's headers; the reason on failure.
  Status Start(const Request& req);

  int StatusCode() const { return status_; }
  std::string Header(std::string_view name) const;
  // The absolute target of a redirect reply, empty without a Location.
  std::string RedirectURL() const;

  Result<std::size_t> Read(std::span<char> buf);
  void Close();

 private:
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t OnWrite(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t OnRead(char* data, std::size_t size, std::size_t n, void* self);
  static int OnSeek(void* self, curl_off_t offset, int origin);
  static int OnProgress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                        curl_off_t ulnow);

  template <class Want>
  Status Pump(Want want);
  void CollectDone();
  Status Abort(std::string reason);
  void Detach();
  std::size_t Buffered() const { return buf_.size() - buf_pos_; }

  const CurlApi& api_;
  Context ctx_;
  std::optional<Clock::time_point> deadline_;
  HandlePair handles_;
  bool have_handles_ = false;
  bool attached_ = false;
  curl_slist* header_list_ = nullptr;
  std::string upload_owned_;
  std::string_view upload_;  // upload_owned_ or the request's BodyView
  std::size_t upload_pos_ = 0;
  std::function<void(std::int64_t)> on_sent_;
  char errbuf_[CURL_ERROR_SIZE] = {};

  int status_ = 0;
  bool headers_done_ = false;
  std::vector<std::pair<std::string, std::string>> reply_headers_;
  std::string buf_;
  std::size_t buf_pos_ = 0;
  bool paused_ = false;
  bool done_ = false;
  std::optional<std::string> failure_;
};

// Sends `req`, following redirects (at most 10 requests in the chain), and
// returns once the final reply's headers have arrived. Identity headers never
// go to another origin. Failures are APIErrors with HTTPStatus 0.
Result<std::unique_ptr<Exchange>> Send(const Context& ctx, Request req, const Policy& policy);

}  // namespace hivekit::httpx::internal
