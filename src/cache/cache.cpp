/*
 * Derives the cache folders from the data folder and keeps a timestamp file in a given directory.
 * TouchLastUpdate writes that stamp and IsExpired reads it back, comparing its age with the
 * configured hours.
 */
#include "cache/cache.hpp"

#include <chrono>
#include <cstdint>

#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "config/config.hpp"
#include "fsx/fsx.hpp"
#include "platform/file.hpp"

namespace hivekit::cache {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStampName = ".last-update";

Result<fs::path> Under(const char* name) {
  HK_TRY_ASSIGN(auto dir, GetCacheDir());
  return dir / name;
}

}  // namespace

Result<fs::path> GetCacheDir() {
  HK_TRY_ASSIGN(auto data, config::GetDataDir());
  return data / "skillcache";
}

Result<fs::path> GetCacheIndexDir() { return Under("index"); }
Result<fs::path> GetCacheResourcesDir() { return Under("resources"); }

Status TouchLastUpdate(const fs::path& dir) {
  if (auto s = fsx::MkdirAll(dir); !s)
    return Wrap(Sprintf("create cache dir %s", dir.c_str()), s.error());
  fs::path file = dir / kStampName;
  std::string stamp = NowRFC3339Milli();
  auto fd = platform::OpenFile(
      file, platform::kOpenWrite | platform::kOpenCreate | platform::kOpenTruncate, 0644);
  if (!fd) return Wrap(Sprintf("write %s", file.c_str()), fd.error());
  Status written = platform::WriteAll(*fd, stamp);
  // Closed before either result is checked, so a failed write still releases the file, and an
  // error that appears only on closing is reported too.
  Status closed = fd->Close();
  if (!written) return Wrap(Sprintf("write %s", file.c_str()), written.error());
  if (!closed) return Wrap(Sprintf("write %s", file.c_str()), closed.error());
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
  // This cast drops the fraction: with a limit of 86400, an age of 86400.5 s passes here and is
  // caught by the exact comparison below.
  if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() > limit_s) return true;
  // Above 9223372036 seconds the limit does not fit in 64-bit nanoseconds; the age is already
  // known not to exceed it.
  if (limit_s > INT64_MAX / 1'000'000'000) return false;
  return elapsed > std::chrono::seconds(limit_s);
}

}  // namespace hivekit::cache
