#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>

#include "base/strings.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "platform/syserror.hpp"

extern char** environ;

namespace hivekit::platform {
namespace {

// How often a running child's context is looked at while its output is awaited.
constexpr int kCancelPollMillis = 20;

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::string ErrnoText(int err) { return SysError(err).message(); }

// The caller's environment with the overrides applied, as "KEY=value" strings.
std::vector<std::string> ChildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::map<std::string, std::string> extra;
  for (const auto& [k, v] : overrides) extra[k] = v;
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string key(entry.substr(0, eq));
    if (extra.contains(key)) continue;
    env.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(std::string(k).append("=").append(v));
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads one chunk of what is available on fd into sink; closes fd at end of
// stream. One chunk per wake-up keeps a child that writes without pause from
// holding off the cancellation check.
void Drain(Fd& fd, std::string& sink) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, size_t(n));
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    fd.reset();  // end of stream or a read error: nothing more will come
    return;
  }
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

std::string ProcessResult::FailureText(const Context& ctx) const {
  if (Cancelled) {
    std::string text = ctx.Err().message();
    return text.empty() ? "signal: killed" : text;
  }
  if (Signal != 0) return "signal: " + ToLowerAscii(strsignal(Signal));
  if (ExitCode != 0) return Sprintf("exit status %d", ExitCode);
  return "";
}

Result<ProcessResult> RunProcess(const Context& ctx, const std::vector<std::string>& argv,
                                 const ProcessOptions& options) {
  if (argv.empty()) return Fail("run process: empty argument list");
  if (ctx.Done()) return Fail(ctx.Err());

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions_, out_w.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions_, err_w.get(), STDERR_FILENO);
  // Descriptors opened elsewhere without close-on-exec must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions_, STDERR_FILENO + 1);
  std::string dir = options.Dir.string();
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions_, dir.c_str());

  // A new session gives the child its own process group (killed as a whole on
  // cancellation) and no controlling terminal. Signal state is reset so a child
  // of a thread that blocks or ignores signals can still be interrupted.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr_, &empty);
  posix_spawnattr_setsigdefault(&setup.attr_, &all);
  posix_spawnattr_setflags(&setup.attr_,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = argv;
  std::vector<char*> c_args = CStrings(args);
  std::vector<std::string> env = ChildEnvironment(options.Env);
  std::vector<char*> c_env = CStrings(env);

  pid_t pid = 0;
  int rc =
      ::posix_spawnp(&pid, c_args[0], &setup.actions_, &setup.attr_, c_args.data(), c_env.data());
  if (rc == ENOENT) return Fail(MissingProgramError(argv[0]));
  if (rc != 0) return Fail(Sprintf("exec: %s: %s", argv[0].c_str(), ErrnoText(rc).c_str()));
  out_w.reset();
  err_w.reset();
  ::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_r.get(), F_SETFL, O_NONBLOCK);

  ProcessResult result;
  // Both streams are read as they fill so that a child writing much to one
  // while the other's pipe is full never deadlocks against us.
  while (out_r.valid() || err_r.valid()) {
    if (ctx.Done()) {
      ::kill(-pid, SIGKILL);
      result.Cancelled = true;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (out_r.valid()) fds[n++] = {out_r.get(), POLLIN, 0};
    if (err_r.valid()) fds[n++] = {err_r.get(), POLLIN, 0};
    int ready = ::poll(fds, n, kCancelPollMillis);
    if (ready < 0) {
      if (errno == EINTR) continue;
      ::kill(-pid, SIGKILL);
      WaitChild(pid);
      return Fail("poll: " + ErrnoText(errno));
    }
    if (ready == 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (out_r.valid() && fds[i].fd == out_r.get()) Drain(out_r, result.Stdout);
      if (err_r.valid() && fds[i].fd == err_r.get()) Drain(err_r, result.Stderr);
    }
  }

  int status = WaitChild(pid);
  if (!result.Cancelled && status >= 0) {
    if (WIFEXITED(status)) {
      result.ExitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.Signal = WTERMSIG(status);
    }
  }
  return result;
}

void SetEnv(const char* name, const char* value) { ::setenv(name, value, 1); }

}  // namespace hivekit::platform
