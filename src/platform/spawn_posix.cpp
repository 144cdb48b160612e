#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "platform/fd.hpp"
#include "platform/spawn.hpp"
#include "platform/syserror.hpp"

extern char** environ;

namespace hivekit::platform {

namespace {

// 0 when `path` is a regular file we may execute, else the reason.
int ExecutableError(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  return ::access(path.c_str(), X_OK) == 0 ? 0 : errno;
}

std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

void WriteErrno(int fd, int err) {
  ssize_t n = ::write(fd, &err, sizeof err);
  (void)n;
}

// Reads what a child reported through the close-on-exec pipe: an errno when
// exec failed, nothing when it succeeded.
int ReadExecReport(int fd) {
  int err = 0;
  ssize_t n;
  while ((n = ::read(fd, &err, sizeof err)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

// How a child starts.
struct ChildSetup {
  bool new_session = false;   // a session of its own: no terminal, its own group
  bool null_streams = false;  // all three standard streams on /dev/null, else
                              // ours with standard output on standard error
  bool lowest_priority = false;
};

// The child's side between fork and exec, the one way every child here
// starts: only async-signal-safe calls, since the parent may have threads.
// Nothing of ours (sockets, lock files) lives on in the program, and signals
// are as a freshly started program expects them. `report` (close-on-exec)
// receives the errno when exec fails; -1 when nobody listens.
[[noreturn]] void ExecChild(const char* path, char* const* argv, const ChildSetup& setup,
                            int report) {
  if (setup.new_session) ::setsid();
  if (setup.lowest_priority) {
    // Its nice value ranks it among the tasks of its scheduling group; where
    // the kernel groups by session (autogroup) its new session is a group of
    // its own, ranked against ours by the group's nice value. Both only go
    // down, which needs no privilege; where groups do not exist the file does
    // not either.
    ::setpriority(PRIO_PROCESS, 0, 19);
    const int group = ::open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
    if (group >= 0) {
      ssize_t n = ::write(group, "19", 2);
      (void)n;
      ::close(group);
    }
  }
  if (setup.null_streams) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      if (null > STDERR_FILENO) ::close(null);
    }
  } else {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  // Marked rather than closed, so the report pipe stays usable until exec.
  ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, environ);
  if (report >= 0) WriteErrno(report, errno);
  ::_exit(127);
}

// The child's exit status once it ended; -1 when it cannot be waited for.
int WaitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return status;
}

// Forks a child that runs `path`. With `await_exec` it returns once the
// program has been executed and fails with the reason it could not be;
// without, it returns at once: nothing waits for the child to be scheduled.
Result<pid_t> StartChild(const std::string& path, const std::vector<std::string>& args,
                         const ChildSetup& setup, bool await_exec) {
  std::vector<char*> argv = Argv(args);
  Fd report_in, report_out;
  if (await_exec) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return Fail(SysError(errno).Wrap("pipe"));
    report_in.reset(report[0]);
    report_out.reset(report[1]);
  }
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(SysError(errno).Wrap("fork"));
  if (pid == 0) ExecChild(path.c_str(), argv.data(), setup, report_out.get());
  if (!await_exec) return pid;
  report_out.reset();
  if (int err = ReadExecReport(report_in.get()); err != 0) {
    WaitExit(pid);
    return Fail(SysError(err).Wrap("exec " + path));
  }
  return pid;
}

void* Reap(void* arg) {
  std::unique_ptr<pid_t> pid(static_cast<pid_t*>(arg));
  WaitExit(*pid);
  return nullptr;
}

// Waits for `pid` on a small thread of its own, which blocks every signal:
// those belong to the process's own signal handling.
void ReapInBackground(pid_t pid) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return;
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, 256 * 1024);
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t thread;
  auto arg = std::make_unique<pid_t>(pid);
  if (::pthread_create(&thread, &attr, Reap, arg.get()) == 0) (void)arg.release();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::pthread_attr_destroy(&attr);
}

// Detached programs not yet waited for, until KeepReapingDetached.
struct Detached {
  std::mutex mu;
  std::vector<pid_t> pending;
  bool reaping = false;
};
Detached& DetachedChildren() {
  static Detached d;
  return d;
}

}  // namespace

Error MissingProgramError(std::string_view name) {
  std::string text = "未找到程序 " + std::string(name);
  if (name.find('/') == std::string_view::npos)
    text += "(不在 PATH 中),请先安装它或把它所在的目录加入 PATH";
  return Error(std::move(text), MissingProgram{std::string(name)});
}

const MissingProgram* AsMissingProgram(const Error& err) { return err.As<MissingProgram>(); }

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    int err = ExecutableError(name);
    if (err == ENOENT) return Fail(MissingProgramError(name));
    if (err != 0)
      return Fail(Sprintf("exec: \"%s\": %s", name.c_str(), SysError(err).message().c_str()));
    return name;
  }
  std::string path = Getenv("PATH");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& dir : Split(path, ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (ExecutableError(candidate) == 0) return candidate;
  }
  return Fail(MissingProgramError(name));
}

Status SpawnDetached(const std::string& path, const std::vector<std::string>& args,
                     const DetachedOptions& options) {
  // Background work is not waited for at all: on a busy machine waiting for
  // the child to be scheduled and to execute costs the caller milliseconds,
  // and a program that cannot start only means work that does not happen.
  HK_TRY_ASSIGN(
      pid_t pid,
      StartChild(path, args,
                 {.new_session = true, .null_streams = true, .lowest_priority = options.Background},
                 !options.Background));
  Detached& d = DetachedChildren();
  std::lock_guard lock(d.mu);
  if (d.reaping) {
    ReapInBackground(pid);
  } else {
    d.pending.push_back(pid);
  }
  return {};
}

void KeepReapingDetached() {
  Detached& d = DetachedChildren();
  std::lock_guard lock(d.mu);
  d.reaping = true;
  for (pid_t pid : d.pending) ReapInBackground(pid);
  d.pending.clear();
}

Result<int> RunOnTerminal(const std::vector<std::string>& args) {
  if (args.empty()) return Fail("exec: no program");
  HK_TRY_ASSIGN(std::string path, LookPath(args[0]));
  HK_TRY_ASSIGN(pid_t pid, StartChild(path, args, {}, true));
  const int status = WaitExit(pid);
  if (status < 0) return Fail(SysError(errno).Wrap("wait " + path));
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

Uid RealUid() { return ::getuid(); }

bool IsElevated() { return ::geteuid() == 0; }

}  // namespace hivekit::platform
