// Other processes seen from outside: whether one still runs and which program
// it runs. What a daemon's pid file is checked against.
#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace hivekit::platform {

// True while a process with id `pid` exists and has not ended: one of another
// user counts, a zombie (ended, not yet reaped) does not.
bool ProcessRunning(long pid);

// The executable the process runs, links resolved (" (deleted)" removed when
// the file was replaced). Fails when the process is gone or not ours to inspect.
Result<std::filesystem::path> ProcessImagePath(long pid);

}  // namespace hivekit::platform
