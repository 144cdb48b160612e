// semver: three-part version numbers (major.minor.patch) as the registry, the
// daemon's version policies and the self-update compare them. Pre-release and
// build text after the patch number is accepted and never ordered.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace hivekit::semver {

struct ParsedVersion {
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
  std::int64_t Patch = 0;
  bool operator==(const ParsedVersion&) const = default;
};

// The version in `text`, which must be whole: digits "." digits "." digits,
// optionally followed by "-" or "+" and any text without a line break. No
// leading "v", no blanks. nullopt otherwise (also when a part overflows).
std::optional<ParsedVersion> ParseVersion(std::string_view text);

// -1, 0 or 1 comparing major, minor and patch numerically; 0 (equal) when
// either text does not parse.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace hivekit::semver
