/*
 * Decodes a server-sent event stream as it arrives. EventStream::Next drains the decoder first and
 * reads another chunk when no complete event is buffered; SSEDecoder keeps partial lines and the
 * half-built event between calls.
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
  // Consumed bytes are removed here, once per chunk, rather than after every line.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

std::optional<SSEEvent> SSEDecoder::Next() {
  for (;;) {
    // A line without its line feed is incomplete until more bytes come.
    auto nl = buf_.find('\n', pos_);
    if (nl == std::string::npos) return std::nullopt;
    std::string_view line(buf_.data() + pos_, nl - pos_);
    pos_ = nl + 1;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.empty()) {
      // An id-only block is not dispatched; its id carries over to the next event.
      if (ev_.Event.empty() && ev_.Data.empty()) continue;
      // The exchange resets ev_, so fields of one event do not leak into the next.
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
      if (!ev_.Data.empty()) ev_.Data += '\n';
      ev_.Data += value;
    }
  }
}

Result<SSEEvent> EventStream::Next() {
  for (;;) {
    if (auto ev = decoder_.Next()) return std::move(*ev);
    // Reached after the decoder has been drained; an event lacking its closing blank line is not
    // delivered.
    if (eof_) return Fail("EOF");
    char chunk[kReadSize];
    HK_TRY_ASSIGN(auto n, reply_.Read(chunk));
    // eof_ stays set, so later calls end in the same error without reading again.
    if (n == 0) eof_ = true;
    decoder_.Feed(std::string_view(chunk, n));
  }
}

}  // namespace hivekit::serverapi
