#include "lock/lock.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "config/config.hpp"
#include "fsx/fsx.hpp"
#include "platform/file.hpp"
#include "platform/mapfile.hpp"
#include "platform/syserror.hpp"

namespace hivekit::lock {

namespace fs = std::filesystem;

namespace {
constexpr std::chrono::seconds kScopeLockTimeout{15};

fs::path NamesIndexOf(const fs::path& lock) {
  fs::path index = lock;
  index += kNamesIndexSuffix;
  return index;
}

bool HasNamesIndex(const fs::path& lock) {
  auto user = GetLockPath(model::kScopeUser);
  return user && *user == lock;
}

// The index's first line: what the lock file was when the names were taken
// from it. A rename-replaced file is a new inode, and any write or
// replacement moves the status-change time, which no tool can set back.
std::string NamesIndexHeader(const platform::FileInfo& lock) {
  return Sprintf(
      "hivekit-names 2 %llu %lld %lld %llu %llu\n", static_cast<unsigned long long>(lock.Size),
      static_cast<long long>(lock.ModifiedNanoseconds),
      static_cast<long long>(lock.ChangedNanoseconds), static_cast<unsigned long long>(lock.Device),
      static_cast<unsigned long long>(lock.Inode));
}

// Best effort: without an index completion reads the lock file itself. The
// names are taken from the text as written, so they are what any reader of
// the file gets (invalid UTF-8 in a name is written as U+FFFD).
void WriteNamesIndex(const fs::path& lock_path, std::string_view written) {
  const fs::path index = NamesIndexOf(lock_path);
  std::string text;
  auto info = platform::StatPath(lock_path);
  bool one_a_line = true;
  bool scanned = info && model::ScanLockNames(written, [&](const model::LockListingRow& row) {
                   one_a_line = one_a_line && row.Name.find('\n') == std::string_view::npos;
                   text += row.Name;
                   text += '\n';
                 });
  if (scanned && one_a_line &&
      fsx::AtomicWriteText(index, NamesIndexHeader(*info) + text).has_value())
    return;
  // An old index must not outlive the file it was made for.
  std::error_code ec;
  fs::remove(index, ec);
}

std::optional<std::vector<std::string>> ReadNamesIndex(const fs::path& lock_path) {
  auto info = platform::StatPath(lock_path);
  if (!info) return std::nullopt;
  auto text = fsx::ReadFile(NamesIndexOf(lock_path));
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  const std::string header = NamesIndexHeader(*info);
  if (!rest.starts_with(header) || !(rest.size() == header.size() || rest.ends_with('\n')))
    return std::nullopt;
  rest.remove_prefix(header.size());
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(std::count(rest.begin(), rest.end(), '\n')));
  for (size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1))
    names.emplace_back(rest.substr(0, end));
  return names;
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
  restart();
  auto lock = model::ParseLockFile(text->View());
  if (!lock) return Wrap("parse lock " + path.string(), lock.error());
  model::ListLockFile(*lock, row);
  return {};
}

Result<std::vector<std::string>> ListLockNames(const fs::path& path) {
  if (HasNamesIndex(path))
    if (auto indexed = ReadNamesIndex(path)) return std::move(*indexed);
  std::vector<std::string> names;
  auto text = platform::MappedFile::Open(path);
  if (!text) {
    if (platform::ErrnoOf(text.error()) == ENOENT) return names;
    return Wrap("read lock " + path.string(), text.error());
  }
  // Fresh heap pages are dear on a short run; growing by doubling would
  // touch about twice the pages the names need. A written file holds about
  // 600 bytes per resource.
  names.reserve(text->View().size() / 512 + 1);
  auto name = [&](const model::LockListingRow& row) { names.emplace_back(row.Name); };
  if (model::ScanLockNames(text->View(), name)) {
    // A written file lists each name once, in ascending order; a hand-edited
    // one may repeat a name, which the records hold once, in its first place.
    if (std::adjacent_find(names.begin(), names.end(), std::greater_equal<>()) == names.end())
      return names;
    std::set<std::string_view> seen;
    std::vector<std::string> once;
    for (const std::string& n : names)
      if (seen.insert(n).second) once.push_back(n);
    return once;
  }
  names.clear();
  HK_TRY(ListLock(path, name, [&] { names.clear(); }));
  return names;
}

Status WriteLock(const fs::path& path, const model::LockFile& lock) {
  const std::string text = model::MarshalLockFile(lock);
  if (auto st = fsx::AtomicWriteText(path, text); !st)
    return Wrap("write lock " + path.string(), st.error());
  if (HasNamesIndex(path)) WriteNamesIndex(path, text);
  return {};
}

model::LockEntry AddInstallation(model::LockEntry entry, model::AgentInstallation inst) {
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
  entry.UpdatedAt = NowRFC3339Milli();
  return entry;
}

Result<flock::Lock> AcquireScopeLock(const Context& ctx, std::string_view scope) {
  HK_TRY_ASSIGN(auto path, GetLockPath(scope));
  fs::path lock_path = path;
  lock_path += ".lock";
  auto held = flock::Acquire(ctx, lock_path, kScopeLockTimeout);
  if (!held) return Wrap("获取锁文件写锁失败(可能有其他 hivekit 进程正在修改)", held.error());
  return held;
}

}  // namespace hivekit::lock
