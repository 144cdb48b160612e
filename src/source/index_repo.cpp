/*
 * Keeps a local clone of the index repository usable: CloneOrPull clones when the cache folder has
 * no .git entry, and otherwise pulls when forced or when the freshness stamp has expired. The
 * stamp is touched after a successful clone or pull and read by the next call. The lock comes
 * before the .git test, so a process that waited for it sees what the previous holder left.
 */
#include <chrono>
#include <optional>
#include <system_error>

#include "base/strings.hpp"
#include "build_settings.hpp"
#include "cache/cache.hpp"
#include "flock/flock.hpp"
#include "gitx/gitx.hpp"
#include "logx/logx.hpp"
#include "source/source.hpp"

namespace hivekit::source {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kIndexLockTimeout{30};

// The index lock only keeps two processes from cloning or pulling at once; a
// lock that cannot be had never stops the refresh itself.
std::optional<flock::Lock> TakeIndexLock(const Context& ctx) {
  auto dir = cache::GetCacheDir();
  if (!dir) {
    logx::Warn("索引锁:无法解析缓存目录，跳过加锁: " + dir.error().message());
    return std::nullopt;
  }
  auto lock = flock::Acquire(ctx, *dir / ".index.lock", kIndexLockTimeout);
  if (!lock) {
    logx::Warn("索引锁:获取失败，最佳努力继续: " + lock.error().message());
    return std::nullopt;
  }
  return std::move(*lock);
}

}  // namespace

std::string DefaultIndexRepoURL() {
  std::string url = Getenv("HIVEKIT_INDEX_REPO_URL");
  return url.empty() ? std::string(build::kIndexRepoUrl) : url;
}

Status CloneOrPull(const Context& ctx, bool force) {
  auto index_dir = cache::GetCacheIndexDir();
  if (!index_dir) return Wrap("resolve index cache dir", index_dir.error());
  // Kept in a named local so that it lives until the function returns, through the git work and
  // the stamp.
  const std::optional<flock::Lock> lock = TakeIndexLock(ctx);

  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*index_dir / ".git", ec))) {
    logx::Info("首次克隆索引仓库...");
    if (auto cloned = gitx::Clone(ctx, DefaultIndexRepoURL(), *index_dir, ""); !cloned) {
      return Wrap("clone index repository", cloned.error());
    }
    if (auto touched = cache::TouchLastUpdate(*index_dir); !touched) {
      return Wrap("touch last update", touched.error());
    }
    return {};
  }

  // Read even when `force` is set, so a failed expiry check fails a forced call too.
  auto expired = cache::IsExpired(*index_dir);
  if (!expired) return Wrap("check cache expiry", expired.error());
  if (!force && !*expired) return {};
  logx::Info("更新索引仓库...");
  if (auto pulled = gitx::Pull(ctx, *index_dir); !pulled) {
    return Wrap("pull index repository", pulled.error());
  }
  // Reached only after a successful pull: a failed one leaves the old stamp, so the next call
  // tries again.
  if (auto touched = cache::TouchLastUpdate(*index_dir); !touched) {
    return Wrap("touch last update", touched.error());
  }
  return {};
}

}  // namespace hivekit::source
