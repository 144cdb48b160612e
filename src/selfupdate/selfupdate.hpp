// selfupdate: the self-update of managed installations - the check made before
// every command and the background process that applies a new release.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace hivekit::selfupdate {

// Called before every command with the program version and the full argument
// list (program path first); may start the background update and never waits
// for it. The caller ignores any failure.
Status MaybeCheckVersion(std::string_view current, const std::vector<std::string>& args);

// The body of `hivekit __selfupdate-apply <version>`; `started_by` is the
// version that spawned it. Records its outcome itself; returns nothing.
void RunBackgroundUpdate(std::string_view started_by);

}  // namespace hivekit::selfupdate
