// Claiming a name with a file that is already complete: the way a lock file
// appears with its content in it, never empty.
#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace hivekit::platform {

// Gives the file `existing` the further name `name` (a hard link); fails, with
// EEXIST as payload, when `name` exists. Error: the bare system reason.
Status LinkNew(const std::filesystem::path& existing, const std::filesystem::path& name);

}  // namespace hivekit::platform
