#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "platform/browser.hpp"
#include "platform/fd.hpp"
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

// The program's path: as given when it names a path, else found on PATH.
// Looked up before forking, so the child only has to exec.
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

void WriteErrno(int fd, int err) {
  ssize_t n = ::write(fd, &err, sizeof err);
  (void)n;
}

// Runs argv detached: a first child starts a new session and forks the
// program, then exits at once, so the program is never our child (no zombie
// while we keep running) and outlives us. Whether exec succeeded comes back
// through a close-on-exec pipe: closed without data means it did.
Status SpawnDetached(const std::string& path, const std::vector<std::string>& args) {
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
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    // Nothing of ours (sockets, lock files) may live on in the browser.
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

}  // namespace

Status OpenBrowser(std::string_view url) {
  std::vector<std::string> programs;
  for (const auto& p : Split(Getenv("BROWSER"), ':'))
    if (!TrimSpace(p).empty()) programs.emplace_back(TrimSpace(p));
  if (programs.empty()) programs.emplace_back("xdg-open");

  Error last;
  for (const auto& program : programs) {
    auto path = LookPath(program);
    if (!path) {
      last = path.error();
      continue;
    }
    auto started = SpawnDetached(*path, {program, std::string(url)});
    if (started) return {};
    last = started.error();
  }
  return Fail(last);
}

}  // namespace hivekit::platform
