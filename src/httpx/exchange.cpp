/*
 * Carries an HTTP request through libcurl's multi interface and returns the open reply, following
 * redirects itself. Send builds a fresh Exchange for each hop; Start configures the handle and
 * runs Pump until the final header block is in. While Pump drives the transfer, libcurl calls the
 * static callbacks, which leave their results in members that Pump's condition then tests. Read
 * takes bytes from buf_ and pumps again when it is empty, so a reader that stops also stops the
 * download. Once done_ is set, failure_ tells a broken transfer from a finished or closed one.
 */
#include "httpx/exchange.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/strings.hpp"
#include "httpx/fetch.hpp"
#include "httpx/httpx.hpp"

namespace hivekit::httpx::internal {

using namespace std::literals;

namespace {

constexpr int kMaxRequests = 10;
// Unread body kept before the transfer is paused until the reader catches up.
constexpr std::size_t kMaxBuffered = 1 << 20;
// The longest single wait for network activity. Cancellation wakes the wait
// and libcurl shortens it for its own timers, so this only bounds a wait that
// nothing else would end.
constexpr std::chrono::milliseconds kPollCap{60'000};

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerAscii(a) == ToLowerAscii(b);
}

// "GET" becomes "get" and then "Get". The arithmetic on the first character assumes an ASCII
// letter.
std::string GoMethod(std::string_view method) {
  std::string out = ToLowerAscii(method);
  if (!out.empty()) out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// Gives nothing unless scheme, host and port can all be read. All three are lowercased so that
// they compare by value.
std::optional<Origin> OriginOf(const CurlApi& api, const std::string& url) {
  CURLU* u = api.curl_url();
  if (!u) return std::nullopt;
  std::optional<Origin> out;
  if (api.curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    Origin o;
    bool ok = true;
    auto part = [&](CURLUPart which, unsigned flags, std::string& dst) {
      char* value = nullptr;
      if (api.curl_url_get(u, which, &value, flags) != CURLUE_OK) {
        ok = false;
        return;
      }
      dst = ToLowerAscii(value);
      api.curl_free(value);
    };
    part(CURLUPART_SCHEME, 0, o.scheme);
    part(CURLUPART_HOST, 0, o.host);
    // The default port is filled in when the URL has none, so an https URL without a port and one
    // with port 443 count as the same origin.
    part(CURLUPART_PORT, CURLU_DEFAULT_PORT, o.port);
    if (ok) out = o;
  }
  api.curl_url_cleanup(u);
  return out;
}

// A URL that cannot be parsed matches nothing, not even itself, so in doubt Send drops the
// credential headers.
bool SameOrigin(const CurlApi& api, const std::string& a, const std::string& b) {
  auto oa = OriginOf(api, a);
  auto ob = OriginOf(api, b);
  return oa && ob && *oa == *ob;
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The hosts libcurl must never send through a proxy, whatever the environment
// says: the loopback addresses, as with the platform's usual proxy rules.
std::string NoProxyList() {
  std::string env = Getenv("no_proxy");
  if (env.empty()) env = Getenv("NO_PROXY");
  // libcurl takes "*" as "no proxy at all" only when it stands alone; with the loopback list
  // appended it would lose that meaning.
  if (TrimSpace(env) == "*") return "*";
  constexpr std::string_view kLoopback = "localhost,127.0.0.0/8,::1";
  return env.empty() ? std::string(kLoopback) : env + "," + std::string(kLoopback);
}

bool HasHTTPScheme(std::string_view url) {
  const std::string lower = ToLowerAscii(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// Header text that would end the header line early (and so smuggle another
// header or a request) is refused before anything is sent.
std::optional<std::string> InvalidHeader(const HeaderList& headers) {
  for (const auto& [name, value] : headers.Items()) {
    // The sv suffix keeps the NUL inside the searched set; a plain C string would end before it. A
    // NUL must be refused because the header line is later passed on as a C string and would be
    // cut there.
    if (name.empty() || name.find_first_of(" \t\r\n:\0"sv) != std::string::npos)
      return "net/http: invalid header field name \"" + name + "\"";
    if (value.find_first_of("\r\n\0"sv) != std::string::npos)
      return "net/http: invalid header field value for \"" + name + "\"";
  }
  return std::nullopt;
}

// Reads at most three digits after the first blank: "HTTP/1.1 404 Not Found" gives 4, 40, 404. A
// missing blank or a non-digit gives 0, which OnHeader does not accept as a final status.
int ParseStatusLine(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  int code = 0;
  for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

}  // namespace

// ---- HeaderList ----

void HeaderList::Set(std::string_view name, std::string_view value) {
  for (auto& [n, v] : items_) {
    if (EqualFold(n, name)) {
      v = std::string(value);
      return;
    }
  }
  items_.emplace_back(std::string(name), std::string(value));
}

void HeaderList::Del(std::string_view name) {
  std::erase_if(items_, [&](const auto& item) { return EqualFold(item.first, name); });
}

// An absent header and one with an empty value both give an empty string.
std::string HeaderList::Get(std::string_view name) const {
  for (const auto& [n, v] : items_)
    if (EqualFold(n, name)) return v;
  return {};
}

// ---- helpers ----

bool IsCredentialHeader(std::string_view name) {
  // Matches parts of names, so "device-token", "Authorization" and "Set-Cookie" all count. The
  // match is wide on purpose of safety: a header dropped needlessly costs less than an identity
  // sent to another origin.
  const std::string lower = ToLowerAscii(name);
  for (std::string_view part :
       {"token", "auth", "cookie", "session", "secret", "password", "api-key", "apikey"})
    if (Contains(lower, part)) return true;
  return false;
}

std::string RedactURL(std::string_view url) {
  // The query and fragment go first, so a "/" or "@" inside them cannot be taken for part of the
  // host section.
  url = url.substr(0, std::min(url.find('?'), url.find('#')));
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  auto host_start = scheme_end + 3;
  auto path_start = std::min(url.find('/', host_start), url.size());
  auto at = url.substr(host_start, path_start - host_start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host_start)) + std::string(url.substr(host_start + at + 1));
}

std::string TransportText(std::string_view method, std::string_view url, std::string_view reason) {
  return GoMethod(method) + " \"" + RedactURL(url) + "\": " + std::string(reason);
}

// ---- Exchange ----

Exchange::Exchange(const CurlApi& api, Context ctx, std::optional<Clock::time_point> deadline)
    : api_(api), ctx_(std::move(ctx)), deadline_(deadline) {}

// The order matters: the easy handle leaves the multi handle before the pair is released, and the
// header list, which libcurl uses without copying, is freed last.
Exchange::~Exchange() {
  Detach();
  if (have_handles_) ReleaseHandles(api_, handles_);
  if (header_list_) api_.curl_slist_free_all(header_list_);
}

// May be called repeatedly; attached_ makes later calls do nothing. Afterwards no callback runs
// for this transfer, but the easy handle can still be queried.
void Exchange::Detach() {
  if (!attached_) return;
  api_.curl_multi_remove_handle(handles_.multi, handles_.easy);
  attached_ = false;
}

std::size_t Exchange::OnHeader(char* data, std::size_t size, std::size_t n, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  // The callback must return this full length even for lines it ignores, since libcurl treats any
  // other count as an error and ends the transfer.
  const std::size_t len = size * n;
  if (ex->headers_done_) return len;  // trailers of a chunked body
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new header block: an informational reply precedes the real one.
    ex->reply_headers_.clear();
    ex->status_ = ParseStatusLine(line);
    return len;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // A blank line ends a header block, but after a 100 reply it only ends the informational one.
    // Waiting continues until a block with status 200 or above closes.
    if (ex->status_ >= 200) ex->headers_done_ = true;
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  ex->reply_headers_.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                  std::string(TrimSpace(line.substr(colon + 1))));
  return len;
}

std::size_t Exchange::OnWrite(char* data, std::size_t size, std::size_t n, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  // Nothing is consumed when pausing: libcurl keeps this piece and delivers it again after the
  // pause. The test precedes the append, so the buffer can exceed the limit by one piece.
  if (ex->Buffered() >= kMaxBuffered) {
    ex->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  ex->buf_.append(data, size * n);
  return size * n;
}

std::size_t Exchange::OnRead(char* data, std::size_t size, std::size_t n, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  // At the end of the payload this is 0, which tells libcurl that the upload is complete.
  std::size_t len = std::min(size * n, ex->upload_.size() - ex->upload_pos_);
  std::memcpy(data, ex->upload_.data() + ex->upload_pos_, len);
  ex->upload_pos_ += len;
  return len;
}

int Exchange::OnSeek(void* self, curl_off_t offset, int origin) {
  // libcurl rewinds when it resends the body on a fresh connection.
  auto* ex = static_cast<Exchange*>(self);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > ex->upload_.size())
    return CURL_SEEKFUNC_FAIL;
  ex->upload_pos_ = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// ulnow is a running total, not a step, and the same value can be reported more than once.
// Returning nonzero would abort the transfer.
int Exchange::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(self);
  ex->on_sent_(static_cast<std::int64_t>(ulnow));
  return 0;
}

hivekit::Status Exchange::Start(const Request& req) {
  HK_TRY_ASSIGN(handles_, AcquireHandles(api_));
  have_handles_ = true;

  CURL* e = handles_.easy;
  // curl_easy_setopt is variadic, so the argument must really be a long; a bare int would be
  // passed with the wrong type.
  auto set_long = [&](CURLoption opt, long v) { api_.curl_easy_setopt(e, opt, v); };
  auto set_ptr = [&](CURLoption opt, const void* v) { api_.curl_easy_setopt(e, opt, v); };
  auto set_str = [&](CURLoption opt, const std::string& v) {
    api_.curl_easy_setopt(e, opt, v.c_str());  // libcurl copies strings
  };

  set_str(CURLOPT_URL, req.URL);
  set_long(CURLOPT_NOSIGNAL, 1L);
  set_str(CURLOPT_PROTOCOLS_STR, "http,https");
  // Send follows redirects itself, because it must change the headers and check the target between
  // hops.
  set_long(CURLOPT_FOLLOWLOCATION, 0L);
  // Without this, a proxy's 200 reply to CONNECT would reach OnHeader and be taken for the
  // server's final headers.
  set_long(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set_long(CURLOPT_TCP_KEEPALIVE, 1L);
  set_str(CURLOPT_NOPROXY, NoProxyList());
  set_ptr(CURLOPT_ERRORBUFFER, errbuf_);
  api_.curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  set_ptr(CURLOPT_HEADERDATA, this);
  api_.curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::OnWrite);
  set_ptr(CURLOPT_WRITEDATA, this);

  // libcurl's own defaults would add "Accept: */*" and "Expect: 100-continue".
  bool has_accept = false;
  for (const auto& [name, value] : req.Headers.Items()) {
    if (EqualFold(name, "Accept")) has_accept = true;
    // "Name;" is libcurl's form for a header with an empty value.
    std::string line = name;
    line.append(value.empty() ? ";" : ": ").append(value);
    header_list_ = api_.curl_slist_append(header_list_, line.c_str());
  }
  // A name followed by a colon and nothing else tells libcurl to leave that header out.
  if (!has_accept) header_list_ = api_.curl_slist_append(header_list_, "Accept:");
  header_list_ = api_.curl_slist_append(header_list_, "Expect:");
  if (!header_list_) return Fail("libcurl: out of memory");
  set_ptr(CURLOPT_HTTPHEADER, header_list_);

  if (req.Body) {
    // The copy lives as long as the exchange, which POST needs because libcurl reads POSTFIELDS in
    // place. A BodyView is not copied, so its owner must keep it alive.
    upload_owned_ = *req.Body;
    upload_ = upload_owned_;
  } else {
    // Never a null pointer, even for no body: libcurl reads POSTFIELDS as "use
    // the read callback" when it is null.
    upload_ = req.BodyView.data() != nullptr ? req.BodyView : std::string_view("");
  }
  if (req.Method == "GET") {
    set_long(CURLOPT_HTTPGET, 1L);
  } else if (req.Method == "PUT") {
    set_long(CURLOPT_UPLOAD, 1L);
    api_.curl_easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::OnRead);
    set_ptr(CURLOPT_READDATA, this);
    api_.curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Exchange::OnSeek);
    set_ptr(CURLOPT_SEEKDATA, this);
    // With the size known in advance, libcurl can announce the length instead of sending the
    // upload in chunks.
    api_.curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload_.size()));
    if (req.OnSent) {
      on_sent_ = req.OnSent;
      set_long(CURLOPT_NOPROGRESS, 0L);
      api_.curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Exchange::OnProgress);
      set_ptr(CURLOPT_XFERINFODATA, this);
    }
  } else {
    if (req.Method != "POST") set_str(CURLOPT_CUSTOMREQUEST, req.Method);
    set_long(CURLOPT_POST, 1L);
    // The explicit size lets the payload contain NUL bytes; otherwise libcurl would measure it
    // with strlen.
    api_.curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload_.size()));
    set_ptr(CURLOPT_POSTFIELDS, upload_.data());
  }

  if (CURLMcode mc = api_.curl_multi_add_handle(handles_.multi, e); mc != CURLM_OK)
    return Fail(api_.curl_multi_strerror(mc));
  attached_ = true;

  // Pump also succeeds when the transfer ends before any final headers, so the cases are told
  // apart below.
  HK_TRY(Pump([this] { return headers_done_; }));
  if (headers_done_) return {};
  if (failure_) return Fail(*failure_);
  return Fail("empty reply from server");
}

// Runs the transfer until want() holds or the transfer ends. Success therefore does not prove that
// want() holds, and a transfer error is left in failure_ for the caller to check; only an abort
// here returns an error directly.
template <class Want>
hivekit::Status Exchange::Pump(Want want) {
  // An idle stream sleeps in libcurl's poll until data, a timer, the time
  // limit or cancellation: the daemon's open event stream costs nothing.
  Context::Callback on_cancel;
  if (ctx_.Cancellable()) {
    // Cancellation may come from another thread, and curl_multi_wakeup is the multi call libcurl
    // allows there. The loop then sees ctx_.Done() itself.
    on_cancel = ctx_.OnCancel([this] { api_.curl_multi_wakeup(handles_.multi); });
  }
  auto limit = deadline_;
  // The earlier of the two limits sets the length of the wait; each is still checked separately
  // above the wait, so each keeps its own error text.
  if (auto cd = ctx_.Deadline(); cd && (!limit || *cd < *limit)) limit = cd;
  while (!want() && !done_) {
    if (ctx_.Done()) return Abort(ctx_.Err().message());
    auto now = Clock::now();
    if (deadline_ && now >= *deadline_) {
      return Abort(headers_done_
                       ? "net/http: request canceled (Client.Timeout or context cancellation "
                         "while reading body)"
                       : "context deadline exceeded (Client.Timeout exceeded while awaiting "
                         "headers)");
    }
    if (paused_) {
      paused_ = false;
      // Unpausing can deliver the held piece through OnWrite at once, so want() is tested again
      // before any network work.
      api_.curl_easy_pause(handles_.easy, CURLPAUSE_CONT);
      if (want()) break;
    }
    int running = 0;
    if (CURLMcode mc = api_.curl_multi_perform(handles_.multi, &running); mc != CURLM_OK)
      return Abort(api_.curl_multi_strerror(mc));
    CollectDone();
    if (want() || done_) break;
    auto wait = kPollCap;
    if (limit) {
      // Rounding up and the minimum of 1 ms keep the loop from spinning with zero waits just
      // before the limit: 0.4 ms left becomes a wait of 1 ms.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - now);
      wait = std::clamp(left, std::chrono::milliseconds(1), kPollCap);
    }
    api_.curl_multi_poll(handles_.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  return {};
}

void Exchange::CollectDone() {
  int left = 0;
  while (CURLMsg* msg = api_.curl_multi_info_read(handles_.multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    done_ = true;
    if (msg->data.result != CURLE_OK)
      failure_ = errbuf_[0] ? std::string(errbuf_) : api_.curl_easy_strerror(msg->data.result);
  }
  // Detaching waits until the queue is read, because removing the handle invalidates the messages
  // libcurl returned.
  if (done_) Detach();
}

hivekit::Status Exchange::Abort(std::string reason) {
  Detach();
  done_ = true;
  failure_ = reason;
  return Fail(std::move(reason));
}

std::string Exchange::Header(std::string_view name) const {
  for (const auto& [n, v] : reply_headers_)
    if (EqualFold(n, name)) return v;
  return {};
}

std::string Exchange::RedirectURL() const {
  char* url = nullptr;
  if (api_.curl_easy_getinfo(handles_.easy, CURLINFO_REDIRECT_URL, &url) != CURLE_OK || !url)
    return {};
  return url;
}

Result<std::size_t> Exchange::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  // A body that has arrived completely stays readable after cancellation; an unfinished or failed
  // one reports the context's reason.
  if (ctx_.Done() && !(done_ && !failure_)) {
    Abort(ctx_.Err().message());
    return Fail(*failure_);
  }
  if (Buffered() == 0) {
    HK_TRY(Pump([this] { return Buffered() > 0; }));
  }
  // Bytes that arrived before a failure are handed out first. The error appears once the buffer is
  // empty, and 0 means a regular end.
  if (Buffered() == 0) {
    if (failure_) return Fail(*failure_);
    return 0;
  }
  std::size_t n = std::min(buf.size(), Buffered());
  std::memcpy(buf.data(), buf_.data() + buf_pos_, n);
  buf_pos_ += n;
  if (buf_pos_ == buf_.size()) {
    buf_.clear();
    buf_pos_ = 0;
  }
  return n;
}

// Status and reply headers survive, which Send relies on when it reads the status after closing.
// Clearing the buffer without setting failure_ makes later reads return 0.
void Exchange::Close() {
  Detach();
  done_ = true;
  buf_.clear();
  buf_pos_ = 0;
}

// ---- the redirect chain ----

Result<std::unique_ptr<Exchange>> Send(const Context& ctx, Request req, const Policy& policy) {
  auto api = LoadCurlApi();
  if (!api) {
    return std::unexpected(
        MakeError({0, -1, TransportText(req.Method, req.URL, api.error().message())}));
  }
  if (!HasHTTPScheme(req.URL))
    return std::unexpected(
        MakeError({0, -1, TransportText(req.Method, req.URL, "unsupported protocol scheme")}));
  if (auto bad = InvalidHeader(req.Headers))
    return std::unexpected(MakeError({0, -1, TransportText(req.Method, req.URL, *bad)}));
  std::optional<Exchange::Clock::time_point> deadline;
  // Fixed once before the loop, so all hops and the later body reads share one time budget.
  if (policy.Timeout) deadline = Exchange::Clock::now() + *policy.Timeout;

  for (int requests = 1;; ++requests) {
    // Checked on every pass, so a redirect cannot lead from an accepted address to a refused one.
    if (policy.SecureOnly && !SecureOrLoopback(req.URL))
      return std::unexpected(MakeError(
          {0, -1, TransportText(req.Method, req.URL, "plain http outside this machine")}));
    auto ex = std::make_unique<Exchange>(**api, ctx, deadline);
    if (auto st = ex->Start(req); !st)
      return std::unexpected(
          MakeError({0, -1, TransportText(req.Method, req.URL, st.error().message())}));
    if (!IsRedirectStatus(ex->StatusCode())) return ex;
    std::string next = ex->RedirectURL();
    if (next.empty()) return ex;  // a redirect without a target is the reply itself
    ex->Close();
    // If the tenth request is also answered with a redirect, the chain ends here and no eleventh
    // is sent.
    if (requests >= kMaxRequests)
      return std::unexpected(
          MakeError({0, -1, TransportText(req.Method, next, "stopped after 10 redirects")}));

    const int status = ex->StatusCode();
    // These statuses turn the request into a GET without a body. 307 and 308 keep method and
    // payload, so a BodyView must stay valid through the whole chain.
    if ((status == 301 || status == 302 || status == 303) && req.Method != "GET" &&
        req.Method != "HEAD") {
      req.Method = "GET";
      req.Body.reset();
      req.BodyView = {};
      req.Headers.Del("Content-Type");
    }
    for (const auto& name : policy.StripOnRedirect) req.Headers.Del(name);
    // Must run before req.URL is replaced, since it compares the current hop with the next.
    // Removed headers stay removed, even if a later hop returns to the first origin.
    if (!SameOrigin(**api, req.URL, next)) req.Headers.DelIf(IsCredentialHeader);
    req.URL = std::move(next);
  }
}

}  // namespace hivekit::httpx::internal

namespace hivekit::httpx {

std::string RedactURL(std::string_view url) { return internal::RedactURL(url); }

}  // namespace hivekit::httpx
