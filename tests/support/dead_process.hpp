// The id of a process that has ended: what a run killed earlier leaves its
// files named after.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

namespace hivekit::testsupport {

// A child that exits at once and is reaped: no process has its id afterwards,
// until the system has handed out a whole cycle of ids.
inline long DeadProcessId() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return static_cast<long>(pid);
}

}  // namespace hivekit::testsupport
