/*
 * Cuts text by decoding one code point per step until n are taken or the input ends.
 */
#include "httpx/runes.hpp"

#include "base/utf8.hpp"

namespace hivekit::httpx::internal {

std::string FirstRunes(std::string_view s, std::size_t n) {
  if (RuneCount(s) <= n) return std::string(s);
  std::string out;
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < s.size(); ++count) {
    std::size_t len = DecodeRune(s.substr(i)).Length;
    if (len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // With n = 2, "a\xFFbc" gives "a" and U+FFFD.
      out.append("\xEF\xBF\xBD");
      i += 1;
    }
  }
  return out;
}

}  // namespace hivekit::httpx::internal
