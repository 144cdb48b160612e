// config: the program's data directory (~/.hivekit) and its optional settings file.
#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace hivekit::config {

// ~/.hivekit. Error: "resolve home directory: ...".
Result<std::filesystem::path> GetDataDir();
// ~/.hivekit/config.json (which may not exist). Error: "resolve home directory: ...".
Result<std::filesystem::path> GetConfigPath();

// The content of config.json.
struct Config {
  int CacheExpireHours = 24;  // "cacheExpireHours"

  // Hours a cached index stays fresh: CacheExpireHours, or 24 when below 1.
  int GetCacheExpireHours() const;
};

// The settings over their defaults; a missing file gives the defaults.
// Errors: "read config <path>: ...", "parse config <path>: ...".
Result<Config> Load();

}  // namespace hivekit::config
