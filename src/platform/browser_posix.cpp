#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "platform/browser.hpp"
#include "platform/detached.hpp"
#include "platform/syserror.hpp"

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
    auto started = StartDetached(*path, {program, std::string(url)});
    if (started) return {};
    last = started.error();
  }
  return Fail(last);
}

}  // namespace hivekit::platform
