// Starting other programs that are not run to completion with their output
// captured (see process.hpp for that): a program that outlives us, and a
// program that needs the user's terminal (an elevation prompt).
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/socket.hpp"

namespace hivekit::platform {

// The program's path: `name` itself when it holds a "/", else the first
// executable of that name on PATH. Errors: "exec: \"<name>\": executable file
// not found in $PATH", or the reason a named path cannot be executed.
Result<std::string> LookPath(const std::string& name);

// Starts `path` with `args` (args[0] included) detached: in a session of its
// own, standard streams on /dev/null, no descriptor of ours inherited, never
// our child. Returns once the program has been executed; fails when it could
// not be ("exec <path>: <reason>").
struct DetachedOptions {
  // Runs at the lowest scheduling priority: work nobody waits for must not
  // slow down the command the user did start.
  bool Background = false;
};
Status SpawnDetached(const std::string& path, const std::vector<std::string>& args,
                     const DetachedOptions& options = {});

// Runs argv (argv[0] looked up on PATH) on our terminal and waits for it: it
// may prompt the user there. Its standard output goes to our standard error,
// so that our own standard output stays one document. Returns the exit status
// (128 + the signal when a signal ended it); fails when it cannot be started.
Result<int> RunOnTerminal(const std::vector<std::string>& argv);

// The real user id of this process.
Uid RealUid();

// Whether this process runs with the administrator's rights (effective uid 0).
bool IsElevated();

}  // namespace hivekit::platform
