/*
 * Locates, reads, lists and rewrites a scope's lock file. GetLockPath picks the file; ReadLock
 * builds the whole model from it, while ListLock streams rows and builds the model only if its
 * quick scan gives up. AddInstallation and RemoveInstallation work on an entry in memory, so a
 * change reaches disk only through WriteLock. Neither reading nor writing takes the scope lock: a
 * caller that reads, edits and writes must hold AcquireScopeLock's result throughout, or two
 * processes can overwrite each other's changes.
 */
#include "lock/lock.hpp"

#include <cerrno>
#include <chrono>
#include <functional>
#include <string_view>
#include <system_error>

#include "base/timefmt.hpp"
#include "config/config.hpp"
#include "fsx/fsx.hpp"
#include "platform/mapfile.hpp"
#include "platform/syserror.hpp"

namespace hivekit::lock {

namespace fs = std::filesystem;

namespace {
constexpr std::chrono::seconds kScopeLockTimeout{15};

// Earlier versions kept the user lock file's names in a file beside it, for
// shell completion; nothing reads it now.
void RemoveOldNamesList(const fs::path& lock) {
  // Compares path spelling, so writing a project's lock file leaves the user's names list alone.
  auto user = GetLockPath(model::kScopeUser);
  if (!user || *user != lock) return;
  fs::path names = lock;
  names += ".names";
  std::error_code ec;
  // The outcome in ec is dropped: a list that is absent or cannot be deleted must not fail a write
  // that has already succeeded.
  fs::remove(names, ec);
}

}  // namespace

Result<fs::path> GetLockPath(std::string_view scope) {
  if (scope == model::kScopeProject) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return Wrap("resolve working directory", platform::SysError(ec));
    return cwd / kProjectLockFileName;
  }
  // GetDataDir already says "resolve home directory: ..." when it fails.
  HK_TRY_ASSIGN(auto dir, config::GetDataDir());
  return dir / "lock.json";
}

Result<model::LockFile> ReadLock(const fs::path& path) {
  auto text = fsx::ReadFile(path);
  if (!text) {
    if (platform::ErrnoOf(text.error()) == ENOENT) return model::LockFile{};
    return Wrap("read lock " + path.string(), text.error());
  }
  // One pass reads the records and the file order of "resources" together.
  auto lock = model::ParseLockFile(*text);
  if (!lock) return Wrap("parse lock " + path.string(), lock.error());
  return lock;
}

Status ListLock(const fs::path& path, const model::LockListingVisitor& row,
                const std::function<void()>& restart) {
  // Mapped rather than read: copying a large file into fresh heap pages costs
  // more than scanning it.
  auto text = platform::MappedFile::Open(path);
  if (!text) {
    if (platform::ErrnoOf(text.error()) == ENOENT) return {};
    return Wrap("read lock " + path.string(), text.error());
  }
  if (model::ScanLockListing(text->View(), row)) return {};
  // Rows may already have gone out, so the caller has to discard them before the full reader sends
  // everything again.
  restart();
  auto lock = model::ParseLockFile(text->View());
  if (!lock) return Wrap("parse lock " + path.string(), lock.error());
  model::ListLockFile(*lock, row);
  return {};
}

Result<std::vector<std::string>> ListLockNames(const fs::path& path) {
  std::vector<std::string> names;
  // If the scan yields a and b, then gives up, clearing names keeps the result a, b, c instead of
  // a, b, a, b, c.
  HK_TRY(ListLock(
      path, [&](const model::LockListingRow& row) { names.emplace_back(row.Name); },
      [&] { names.clear(); }));
  return names;
}

Status WriteLock(const fs::path& path, const model::LockFile& lock) {
  const std::string text = model::MarshalLockFile(lock);
  if (auto st = fsx::AtomicWriteText(path, text); !st)
    return Wrap("write lock " + path.string(), st.error());
  RemoveOldNamesList(path);
  return {};
}

model::LockEntry AddInstallation(model::LockEntry entry, model::AgentInstallation inst) {
  // Must run before the move below, because the predicate still reads inst.
  std::erase_if(entry.Installations, [&](const model::AgentInstallation& i) {
    return i.Agent == inst.Agent && i.Scope == inst.Scope;
  });
  entry.Installations.push_back(std::move(inst));
  entry.UpdatedAt = NowRFC3339Milli();
  return entry;
}

model::LockEntry RemoveInstallation(std::string_view agent, std::string_view scope,
                                    model::LockEntry entry) {
  std::erase_if(entry.Installations, [&](const model::AgentInstallation& i) {
    return i.Agent == agent && (scope.empty() || i.Scope == scope);
  });
  // Stamped even when no installation matched.
  entry.UpdatedAt = NowRFC3339Milli();
  return entry;
}

Result<flock::Lock> AcquireScopeLock(const Context& ctx, std::string_view scope) {
  HK_TRY_ASSIGN(auto path, GetLockPath(scope));
  fs::path lock_path = path;
  // Locks a sibling such as lock.json.lock, because WriteLock replaces the lock file itself.
  lock_path += ".lock";
  auto held = flock::Acquire(ctx, lock_path, kScopeLockTimeout);
  if (!held) return Wrap("获取锁文件写锁失败(可能有其他 hivekit 进程正在修改)", held.error());
  return held;
}

}  // namespace hivekit::lock
