// The current user's home directory, the root of every per-user path.
#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace hivekit::platform {

// $HOME when set and non-empty, else the password database entry of the real uid.
Result<std::filesystem::path> HomeDir();

}  // namespace hivekit::platform
