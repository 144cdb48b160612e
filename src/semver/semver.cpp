#include "semver/semver.hpp"

#include <charconv>

namespace hivekit::semver {

namespace {

// Reads a run of ASCII digits from `text` at `pos` into `out`.
bool ReadNumber(std::string_view text, std::size_t& pos, std::int64_t& out) {
  std::size_t start = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  if (pos == start) return false;
  auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + pos, out);
  return ec == std::errc() && ptr == text.data() + pos;
}

}  // namespace

std::optional<ParsedVersion> ParseVersion(std::string_view text) {
  ParsedVersion v;
  std::size_t pos = 0;
  if (!ReadNumber(text, pos, v.Major)) return std::nullopt;
  if (pos >= text.size() || text[pos] != '.') return std::nullopt;
  ++pos;
  if (!ReadNumber(text, pos, v.Minor)) return std::nullopt;
  if (pos >= text.size() || text[pos] != '.') return std::nullopt;
  ++pos;
  if (!ReadNumber(text, pos, v.Patch)) return std::nullopt;
  if (pos == text.size()) return v;
  if (text[pos] != '-' && text[pos] != '+') return std::nullopt;
  // The suffix is matched like a regular expression's ".*" up to the end, and
  // "." never matches a line feed.
  if (text.find('\n', pos) != std::string_view::npos) return std::nullopt;
  return v;
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a);
  auto vb = ParseVersion(b);
  if (!va || !vb) return 0;
  auto cmp = [](std::int64_t x, std::int64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(va->Major, vb->Major); c != 0) return c;
  if (int c = cmp(va->Minor, vb->Minor); c != 0) return c;
  return cmp(va->Patch, vb->Patch);
}

}  // namespace hivekit::semver
