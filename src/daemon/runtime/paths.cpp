#include <cerrno>

#include "base/strings.hpp"
#include "config/config.hpp"
#include "daemon/runtime/runtime.hpp"
#include "fsx/fsx.hpp"
#include "platform/file.hpp"
#include "platform/syserror.hpp"

namespace hivekit::daemon::runtime {

namespace fs = std::filesystem;

namespace {

Result<fs::path> SubDir(std::string_view name, unsigned mode) {
  HK_TRY_ASSIGN(auto data, config::GetDataDir());
  fs::path dir = data / name;
  if (auto made = fsx::MkdirAll(data, 0755); !made)
    return Wrap(Sprintf("mkdir %s", data.c_str()), made.error());
  if (auto made = fsx::MkdirAll(dir, mode); !made)
    return Wrap(Sprintf("mkdir %s", dir.c_str()), made.error());
  return dir;
}

}  // namespace

Result<fs::path> DataDir() { return config::GetDataDir(); }

Result<fs::path> LocksDir() { return SubDir("locks", 0755); }

Result<fs::path> LogsDir() { return SubDir("logs", 0755); }

Result<fs::path> RunDir() {
  HK_TRY_ASSIGN(auto dir, SubDir("run", 0700));
  // The socket and the pid file live here: whatever made the folder (an older
  // run, a umask), only the user may reach into it. Opened without following
  // a link, so a planted link cannot send the mode change elsewhere.
  auto fd = platform::OpenFile(
      dir, platform::kOpenRead | platform::kOpenNoFollow | platform::kOpenNonBlock);
  if (!fd) {
    if (platform::ErrnoOf(fd.error()) == ELOOP)
      return Fail(Sprintf("open %s: a symbolic link, not used as the run folder", dir.c_str()));
    return Fail(platform::PathError("open", dir, platform::ErrnoOf(fd.error())));
  }
  auto info = platform::StatFile(*fd);
  if (!info) return Fail(platform::PathError("stat", dir, platform::ErrnoOf(info.error())));
  if (!info->IsDirectory()) return Fail(Sprintf("open %s: not a folder", dir.c_str()));
  if (info->Mode != 0700) {
    if (auto s = platform::SetMode(*fd, 0700); !s)
      return Fail(platform::PathError("chmod", dir, platform::ErrnoOf(s.error())));
  }
  return dir;
}

}  // namespace hivekit::daemon::runtime
