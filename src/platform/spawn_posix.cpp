#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

void WriteErrno(int fd, int err) {
  ssize_t n = ::write(fd, &err, sizeof err);
  (void)n;
}

std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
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

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (int err = ExecutableError(name); err != 0)
      return Fail(Sprintf("exec: \"%s\": %s", name.c_str(), SysError(err).message().c_str()));
    return name;
  }
  std::string path = Getenv("PATH");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& dir : Split(path, ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (ExecutableError(candidate) == 0) return candidate;
  }
  return Fail(Sprintf("exec: \"%s\": executable file not found in $PATH", name.c_str()));
}

// A first child starts a new session and forks the program, then exits at
// once, so the program is never our child (no zombie while we keep running)
// and outlives us.
Status SpawnDetached(const std::string& path, const std::vector<std::string>& args,
                     const DetachedOptions& options) {
  std::vector<char*> argv = Argv(args);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(SysError(errno).Wrap("pipe"));
  Fd report_in(report[0]), report_out(report[1]);
  pid_t first = ::fork();
  if (first < 0) return Fail(SysError(errno).Wrap("fork"));
  if (first == 0) {
    // The child leaves through _exit only, so no owner closes anything behind its back.
    ::close(report_in.get());
    ::setsid();
    pid_t program = ::fork();
    if (program < 0) WriteErrno(report_out.get(), errno);
    if (program != 0) ::_exit(0);
    if (options.Background) ::setpriority(PRIO_PROCESS, 0, 19);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    // Nothing of ours (sockets, lock files) may live on in the program.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv.data(), environ);
    WriteErrno(report_out.get(), errno);
    ::_exit(127);
  }
  report_out.reset();
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  int err = ReadExecReport(report_in.get());
  if (err != 0) return Fail(SysError(err).Wrap("exec " + path));
  return {};
}

Result<int> RunOnTerminal(const std::vector<std::string>& args) {
  if (args.empty()) return Fail("exec: no program");
  HK_TRY_ASSIGN(std::string path, LookPath(args[0]));
  std::vector<char*> argv = Argv(args);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(SysError(errno).Wrap("pipe"));
  Fd report_in(report[0]), report_out(report[1]);
  pid_t child = ::fork();
  if (child < 0) return Fail(SysError(errno).Wrap("fork"));
  if (child == 0) {
    ::close(report_in.get());
    ::dup2(2, 1);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv.data(), environ);
    WriteErrno(report_out.get(), errno);
    ::_exit(127);
  }
  report_out.reset();
  int err = ReadExecReport(report_in.get());
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (err != 0) return Fail(SysError(err).Wrap("exec " + path));
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

Uid RealUid() { return ::getuid(); }

bool IsElevated() { return ::geteuid() == 0; }

}  // namespace hivekit::platform
