// The program's own resident memory, for a process that lives on.
#pragma once

#include <cstddef>

namespace hivekit::platform {

// Hands back to the system the resident pages of the program's images (the
// executable and the libraries it loaded) that are read-only and unchanged
// from their files. They stay in the system's file cache, so touching one
// again costs a minor fault, not a read. A long-lived process calls it when it
// goes idle: most of its resident set is code that only start-up and rare work
// ever ran. The counterpart of emptying a process's working set. Returns the
// size of the ranges handed back, resident or not.
std::size_t TrimImagePages();

}  // namespace hivekit::platform
