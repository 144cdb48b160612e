// Shared by the manifest reader and the skill-format reader; no other package calls it.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace hivekit::marketplace::internal {

// The whole file, or the system error of opening or reading it. Resource folders
// come from other people's repositories and archives, so the file may be a link
// to a pipe or a device: only a regular file is read, and opening never waits.
Result<std::string> ReadRegularFile(const std::filesystem::path& path);

}  // namespace hivekit::marketplace::internal
