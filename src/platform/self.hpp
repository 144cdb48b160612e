// The running program's own executable: the file a self-update replaces, the
// path a service or autostart entry starts, the path the GUI check looks at.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace hivekit::platform {

// Absolute path of the running executable, links resolved. When the file was
// replaced or removed after start, the path it had (without " (deleted)").
Result<std::filesystem::path> ExecutablePath();

namespace internal {
// The kernel's link text with its " (deleted)" marker removed.
std::string StripDeletedMarker(std::string link_text);
}  // namespace internal

}  // namespace hivekit::platform
