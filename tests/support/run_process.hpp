// Runs a program the way a user's shell would, with an exact environment, and
// captures what it writes: the end-to-end tests' only way into the executable.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace hivekit::testing {

struct ProcessResult {
  int ExitCode = -1;  // 128 + signal number when killed by a signal
  std::string Out;
  std::string Err;
};

// Another user for the child to run as (no supplementary groups).
struct RunAs {
  uid_t uid;
  gid_t gid;
};

// A signal sent to the child once, as soon as `when` holds (asked about every
// few milliseconds while the child runs).
struct Interrupt {
  std::function<bool()> when;
  int signal = SIGINT;
};

// Runs `program` with `args` (not including argv[0], which is `program`) and
// exactly the environment `env` ("NAME=value" entries), standard input on
// /dev/null. A child still running after `limit` is killed (ExitCode 128+9).
// With `stderr_on_terminal` the child's standard error is a pseudo-terminal
// (what it writes there is captured in Err, line ends as the terminal turns
// them: "\r\n"). With `as_user` the child runs as that user (exit code 126
// when it cannot become it). With `interrupt` the child gets its signal once
// its condition holds.
inline ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<std::string>& env,
                                std::chrono::milliseconds limit = std::chrono::seconds(60),
                                bool stderr_on_terminal = false, const RunAs* as_user = nullptr,
                                const Interrupt* interrupt = nullptr) {
  ProcessResult result;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  bool err_ready = false;
  if (stderr_on_terminal) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) {
      int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (slave >= 0) {
        err_pipe[0] = master;
        err_pipe[1] = slave;
        err_ready = true;
      }
    }
    if (!err_ready && master >= 0) ::close(master);
  } else {
    err_ready = ::pipe2(err_pipe, O_CLOEXEC) == 0;
  }
  if (!err_ready) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return result;
  }

  // Everything the child needs is built before fork: only async-signal-safe calls after.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    if (as_user != nullptr && (::setgroups(0, nullptr) != 0 || ::setgid(as_user->gid) != 0 ||
                               ::setuid(as_user->uid) != 0))
      ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }

  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.Out, &result.Err};
  int open_fds = 2;
  bool killed = false;
  bool signalled = interrupt == nullptr;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    if (!signalled && interrupt->when()) {
      ::kill(pid, interrupt->signal);
      signalled = true;
    }
    int wait = killed ? 1000 : static_cast<int>(left.count());
    if (!signalled) wait = std::min(wait, 10);
    int n = ::poll(fds, 2, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 && killed) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.ExitCode = 128 + WTERMSIG(status);
  return result;
}

}  // namespace hivekit::testing
