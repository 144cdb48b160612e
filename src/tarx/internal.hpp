// tarx internals shared by its sources and its tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "tarx/tarx.hpp"

namespace hivekit::tarx::internal {

struct Limits {
  std::int64_t MaxEntries = kMaxEntries;
  std::int64_t MaxFileSize = kMaxFileSize;
  std::int64_t MaxTotalSize = kMaxTotalSize;
};

// UnpackBytes with the given limits (tests use small ones).
Status UnpackBytes(std::string_view archive, const std::filesystem::path& dest,
                   const Limits& limits);

// The path `name` (an archive entry name) names inside `dest` (absolute and
// clean), or the refusal for an empty, absolute or escaping name.
Result<std::string> SafeJoin(const std::string& dest, std::string_view name);

}  // namespace hivekit::tarx::internal
