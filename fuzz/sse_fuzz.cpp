// libFuzzer target for the event-stream reader: the input is the stream's
// bytes. However the bytes are cut into arrivals, the same events come out as
// when they arrive at once.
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
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  SSEDecoder whole;
  std::vector<SSEEvent> want;
  whole.Feed(bytes);
  Drain(whole, want);

  // Arrivals cut by the input itself: each piece's length from one of its bytes.
  SSEDecoder cut;
  std::vector<SSEEvent> got;
  for (size_t pos = 0; pos < bytes.size();) {
    size_t n = 1 + static_cast<unsigned char>(bytes[pos]) % 17;
    n = std::min(n, bytes.size() - pos);
    cut.Feed(bytes.substr(pos, n));
    Drain(cut, got);
    pos += n;
  }
  if (got != want) {
    fprintf(stderr, "sse fuzz: the events depend on how the bytes arrive\n");
    abort();
  }
  return 0;
}
