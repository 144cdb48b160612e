// cache: the cache directories under ~/.hivekit/skillcache and the freshness stamp
// that decides when the index repository is refreshed.
#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace hivekit::cache {

// ~/.hivekit/skillcache. Error: "resolve home directory: ...".
Result<std::filesystem::path> GetCacheDir();
// ~/.hivekit/skillcache/index: the working copy of the index repository.
Result<std::filesystem::path> GetCacheIndexDir();
// ~/.hivekit/skillcache/resources: one folder per cached source or downloaded resource.
Result<std::filesystem::path> GetCacheResourcesDir();

// Creates `dir` and stamps `dir`/.last-update with the current UTC time.
// Errors: "create cache dir <dir>: ...", "write <file>: ...".
Status TouchLastUpdate(const std::filesystem::path& dir);

// True when `dir`'s stamp is missing, unreadable, unparsable, or older than the
// configured hours. Error: "load config: ..." when the settings file is broken.
Result<bool> IsExpired(const std::filesystem::path& dir);

}  // namespace hivekit::cache
