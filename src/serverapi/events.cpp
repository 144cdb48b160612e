#include "base/strings.hpp"
#include "serverapi/serverapi.hpp"

namespace hivekit::serverapi {

namespace {

constexpr std::size_t kReadSize = 4096;

}  // namespace

EventStream::EventStream(httpx::Response reply) : reply_(std::move(reply)) {}

void EventStream::Close() { reply_.Close(); }

Result<std::string> EventStream::ReadLine() {
  for (;;) {
    if (auto nl = buf_.find('\n', pos_); nl != std::string::npos) {
      std::string line = buf_.substr(pos_, nl - pos_ + 1);
      pos_ = nl + 1;
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
      }
      return line;
    }
    // A line without its line feed at the end of the stream is incomplete.
    if (eof_) return Fail("EOF");
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char chunk[kReadSize];
    HK_TRY_ASSIGN(auto n, reply_.Read(chunk));
    if (n == 0) eof_ = true;
    buf_.append(chunk, n);
  }
}

Result<SSEEvent> EventStream::Next() {
  SSEEvent ev;
  for (;;) {
    HK_TRY_ASSIGN(auto read, ReadLine());
    std::string_view line = read;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.empty()) {
      // An id-only block is not dispatched; its id carries over to the next event.
      if (!ev.Event.empty() || !ev.Data.empty()) return ev;
      continue;
    }
    if (line.front() == ':') continue;
    if (line.starts_with("id:")) {
      ev.ID = std::string(TrimSpace(line.substr(3)));
    } else if (line.starts_with("event:")) {
      ev.Event = std::string(TrimSpace(line.substr(6)));
    } else if (line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      if (value.starts_with(" ")) value.remove_prefix(1);
      if (!ev.Data.empty()) ev.Data += '\n';
      ev.Data += value;
    }
  }
}

}  // namespace hivekit::serverapi
