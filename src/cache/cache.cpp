#include "cache/cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "config/config.hpp"
#include "fsx/fsx.hpp"
#include "platform/syserror.hpp"

namespace hivekit::cache {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStampName = ".last-update";

Result<fs::path> Under(const char* name) {
  auto dir = GetCacheDir();
  if (!dir) return dir;
  return *dir / name;
}

}  // namespace

Result<fs::path> GetCacheDir() {
  auto data = config::GetDataDir();
  if (!data) return data;
  return *data / "skillcache";
}

Result<fs::path> GetCacheIndexDir() { return Under("index"); }
Result<fs::path> GetCacheResourcesDir() { return Under("resources"); }

Status TouchLastUpdate(const fs::path& dir) {
  if (auto s = fsx::MkdirAll(dir); !s)
    return Wrap(Sprintf("create cache dir %s", dir.c_str()), s.error());
  fs::path file = dir / kStampName;
  std::string stamp = NowRFC3339Milli();
  int fd;
  do {
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Wrap(Sprintf("write %s", file.c_str()), platform::SysError(errno));
  int err = 0;
  for (std::string_view rest = stamp; !rest.empty() && err == 0;) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n >= 0)
      rest.remove_prefix(static_cast<size_t>(n));
    else if (errno != EINTR)
      err = errno;
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return Wrap(Sprintf("write %s", file.c_str()), platform::SysError(err));
  return {};
}

Result<bool> IsExpired(const fs::path& dir) {
  auto cfg = config::Load();
  if (!cfg) return Wrap("load config", cfg.error());

  auto text = fsx::ReadFile(dir / kStampName);
  if (!text) return true;
  auto stamp = ParseRFC3339(TrimSpace(*text));
  if (!stamp) return true;

  // Compared in seconds first: a huge setting in nanoseconds would overflow.
  const int64_t limit_s = int64_t{cfg->GetCacheExpireHours()} * 3600;
  const auto elapsed = std::chrono::system_clock::now() - *stamp;
  if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() > limit_s) return true;
  if (limit_s > INT64_MAX / 1'000'000'000) return false;
  return elapsed > std::chrono::seconds(limit_s);
}

}  // namespace hivekit::cache
