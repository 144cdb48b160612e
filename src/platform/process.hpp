// Child processes run to completion with their output captured: the program's
// way to call git and other tools. A child is started from an argument vector
// (never through a shell), in a session of its own without a controlling
// terminal (the counterpart of a hidden, console-less child: a tool that would
// prompt on the terminal fails instead of waiting for input no one can give),
// and cancelling the caller's context kills the child's whole process group.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace hivekit::platform {

struct ProcessOptions {
  // Working directory of the child; empty keeps the caller's.
  std::filesystem::path Dir;
  // Variables set in (or replacing those of) the inherited environment.
  std::vector<std::pair<std::string, std::string>> Env;
};

// How a started child ended and what it wrote.
struct ProcessResult {
  // The exit status when the child exited by itself, else -1.
  int ExitCode = -1;
  // The signal that ended the child, 0 when it exited.
  int Signal = 0;
  // The context ended while the child ran and the child's group was killed.
  bool Cancelled = false;
  std::string Stdout;
  std::string Stderr;

  // Exited by itself with status 0.
  bool Success() const { return !Cancelled && Signal == 0 && ExitCode == 0; }
  // Why the run did not succeed, in the usual words: "exit status 1",
  // "signal: killed", or the context's error ("context canceled"). Empty on success.
  std::string FailureText(const Context& ctx) const;
};

// Runs argv[0] (looked up on PATH when it has no "/") with argv[1..], stdin on
// /dev/null, stdout and stderr captured separately. Fails only when the child
// cannot be started; a child that exits non-zero, dies from a signal or is
// killed by cancellation is a ProcessResult that says so.
Result<ProcessResult> RunProcess(const Context& ctx, const std::vector<std::string>& argv,
                                 const ProcessOptions& options = {});

// Sets a variable of this process's environment, seen by what it reads later
// and by the children it starts. Only for start-up, before any thread runs.
void SetEnv(const char* name, const char* value);

}  // namespace hivekit::platform
