/*
 * Turns the bytes of an open HTTP reply into server-sent events. EventStream::Next asks the
 * decoder first and reads another chunk only when it has no complete event, so what is already
 * buffered is handed out before a new read or the "EOF" failure. Between chunks the decoder keeps
 * the unread bytes in buf_ from pos_ on and the half-built event in ev_.
 */
#include <utility>

#include "base/strings.hpp"
#include "serverapi/serverapi.hpp"

namespace hivekit::serverapi {

namespace {

constexpr std::size_t kReadSize = 4096;

}  // namespace

EventStream::EventStream(httpx::Response reply) : reply_(std::move(reply)) {}

void EventStream::Close() { reply_.Close(); }

void SSEDecoder::Feed(std::string_view bytes) {
  if (overflowed_) return;
  // Bytes that Next has used up are erased here, once per chunk, so taking out a line only moves
  // pos_.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

std::optional<SSEEvent> SSEDecoder::Overflow() {
  overflowed_ = true;
  // Swapping with an empty string gives the memory back, which clear() need not do.
  std::string().swap(buf_);
  pos_ = 0;
  ev_ = SSEEvent{};
  return std::nullopt;
}

std::optional<SSEEvent> SSEDecoder::Next() {
  if (overflowed_) return std::nullopt;
  for (;;) {
    // A line without its line feed is incomplete until more bytes come.
    auto nl = buf_.find('\n', pos_);
    if (nl == std::string::npos) {
      if (buf_.size() - pos_ > max_event_) return Overflow();
      return std::nullopt;
    }
    if (nl - pos_ > max_event_) return Overflow();
    std::string_view line(buf_.data() + pos_, nl - pos_);
    pos_ = nl + 1;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.empty()) {
      // An id-only block is not dispatched; its id carries over to the next event.
      if (ev_.Event.empty() && ev_.Data.empty()) continue;
      return std::exchange(ev_, SSEEvent{});
    }
    if (line.front() == ':') continue;
    if (line.starts_with("id:")) {
      ev_.ID = std::string(TrimSpace(line.substr(3)));
    } else if (line.starts_with("event:")) {
      ev_.Event = std::string(TrimSpace(line.substr(6)));
    } else if (line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      if (value.starts_with(" ")) value.remove_prefix(1);
      // Data lines of one event are joined by a line feed: "data: a" and "data: b" give "a", a
      // line feed, "b".
      if (!ev_.Data.empty()) ev_.Data += '\n';
      ev_.Data += value;
    }
    if (ev_.ID.size() + ev_.Event.size() + ev_.Data.size() > max_event_) return Overflow();
  }
}

Result<SSEEvent> EventStream::Next() {
  for (;;) {
    if (auto ev = decoder_.Next()) return std::move(*ev);
    if (decoder_.Overflowed())
      return Fail(Error(Sprintf("event stream: an event larger than %zu bytes", kMaxEventBytes),
                        EventTooLarge{}));
    // Once set, eof_ makes later calls fail without another read.
    if (eof_) return Fail("EOF");
    char chunk[kReadSize];
    HK_TRY_ASSIGN(auto n, reply_.Read(chunk));
    if (n == 0) eof_ = true;
    decoder_.Feed(std::string_view(chunk, n));
  }
}

}  // namespace hivekit::serverapi
