// Starting other programs that are not run to completion with their output
// captured (see process.hpp for that): a program that outlives us, and a
// program that needs the user's terminal (an elevation prompt).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/socket.hpp"

namespace hivekit::platform {

// The payload of the error for a program that is not there: its name as the
// caller gave it (a bare name looked up on PATH, or a path).
struct MissingProgram {
  std::string Name;
};
// "未找到程序 <name>(不在 PATH 中),请先安装它或把它所在的目录加入 PATH", or
// "未找到程序 <path>" for a path; carries MissingProgram. Callers that know
// what the program is for replace the advice.
Error MissingProgramError(std::string_view name);
// The program `err` reports missing (through any wrapping), or null.
const MissingProgram* AsMissingProgram(const Error& err);

// The program's path: `name` itself when it holds a "/", else the first
// executable of that name on PATH. Errors: MissingProgramError, or "exec:
// \"<name>\": <reason>" for a named path that exists but cannot be executed.
Result<std::string> LookPath(const std::string& name);

// Starts `path` with `args` (args[0] included) detached: in a session of its
// own, standard streams on /dev/null, no descriptor of ours inherited, not
// waited for. Returns once the program has been executed; fails when it could
// not be ("exec <path>: <reason>"). The program is our child until it ends: a
// process that exits first leaves it to the system, one that lives on calls
// KeepReapingDetached.
struct DetachedOptions {
  // Work nobody waits for, which must not slow down the command the user did
  // start: it runs at the lowest scheduling priority, also against the
  // programs of our session, and the call returns at once, without waiting
  // for the program to be executed (a failure to start it goes unreported).
  bool Background = false;
};
Status SpawnDetached(const std::string& path, const std::vector<std::string>& args,
                     const DetachedOptions& options = {});

// For a process that lives on (the daemon): every detached program it started
// or starts is waited for when it ends, so none stays behind as a zombie.
// Short-lived commands do not call it and pay nothing for it.
void KeepReapingDetached();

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
