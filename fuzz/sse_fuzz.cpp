// libFuzzer target for the event-stream reader: the first byte sets a small
// event cap, the rest is the stream's bytes. However the bytes are cut into
// arrivals, the same events come out as when they arrive at once, and the
// stream passes the cap at the same point.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "serverapi/serverapi.hpp"

using hivekit::serverapi::SSEDecoder;
using hivekit::serverapi::SSEEvent;

namespace {

void Drain(SSEDecoder& d, std::vector<SSEEvent>& out) {
  while (auto ev = d.Next()) out.push_back(std::move(*ev));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cap = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  SSEDecoder whole(cap);
  std::vector<SSEEvent> want;
  whole.Feed(bytes);
  Drain(whole, want);

  // Arrivals cut by the input itself: each piece's length from one of its bytes.
  SSEDecoder cut(cap);
  std::vector<SSEEvent> got;
  for (size_t pos = 0; pos < bytes.size();) {
    size_t n = 1 + static_cast<unsigned char>(bytes[pos]) % 17;
    n = std::min(n, bytes.size() - pos);
    cut.Feed(bytes.substr(pos, n));
    Drain(cut, got);
    pos += n;
  }
  if (got != want || cut.Overflowed() != whole.Overflowed()) {
    fprintf(stderr, "sse fuzz: the events depend on how the bytes arrive\n");
    abort();
  }
  return 0;
}
