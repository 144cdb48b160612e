// Starting a program that outlives us: the browser, the background update.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace hivekit::platform {

struct DetachedOptions {
  // Runs at the lowest scheduling priority: work nobody waits for must not
  // slow down the command the user did start.
  bool Background = false;
};

// Starts `path` with the argument vector `args` (args[0] is the program's own
// name) and the current environment, detached: in a session of its own, never
// our child, standard streams on /dev/null, nothing else of ours inherited.
// Does not wait for it; fails only when it could not be started.
Status StartDetached(const std::string& path, const std::vector<std::string>& args,
                     const DetachedOptions& options = {});

}  // namespace hivekit::platform
