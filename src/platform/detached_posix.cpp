#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/detached.hpp"
#include "platform/fd.hpp"
#include "platform/syserror.hpp"

extern char** environ;

namespace hivekit::platform {

namespace {

void WriteErrno(int fd, int err) {
  ssize_t n = ::write(fd, &err, sizeof err);
  (void)n;
}

}  // namespace

// A first child starts a new session and forks the program, then exits at
// once, so the program is never our child (no zombie while we keep running)
// and outlives us. Whether exec succeeded comes back through a close-on-exec
// pipe: closed without data means it did.
Status StartDetached(const std::string& path, const std::vector<std::string>& args,
                     const DetachedOptions& options) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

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
  int err = 0;
  ssize_t n;
  while ((n = ::read(report_in.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  report_in.reset();
  if (n == static_cast<ssize_t>(sizeof err)) return Fail(SysError(err).Wrap("exec " + path));
  return {};
}

}  // namespace hivekit::platform
