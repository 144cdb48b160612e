// Whether what already stands at an install target may be replaced. An agent's
// skills folder is shared with the user: a folder written by hand there is
// theirs, and an install must never be the thing that deletes it.
#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>

#include "base/cleanpath.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "config/config.hpp"
#include "fsx/fsx.hpp"
#include "installer/installer.hpp"
#include "installer/internal.hpp"
#include "platform/file.hpp"
#include "platform/syserror.hpp"

namespace hivekit::installer {

namespace fs = std::filesystem;

namespace {

// Where a link at `link` points, as a clean absolute path with the links of
// the way there resolved, or empty when it cannot be read.
fs::path LinkDestination(const fs::path& link) {
  std::error_code ec;
  fs::path text = fs::read_symlink(link, ec);
  if (ec) return {};
  fs::path dest = text.is_absolute() ? text : link.parent_path() / text;
  fs::path resolved = fs::weakly_canonical(dest, ec);
  return ec ? CleanPath(dest) : resolved;
}

fs::path CanonicalOrClean(const fs::path& p) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? CleanPath(p) : resolved;
}

// A link hivekit made: into its own data folder (the caches) or into the
// resource being installed.
bool IsOurLink(const fs::path& target, const fs::path& source_dir) {
  fs::path dest = LinkDestination(target);
  if (dest.empty()) return false;
  if (internal::Within(dest, CanonicalOrClean(source_dir))) return true;
  auto data = config::GetDataDir();
  return data && internal::Within(dest, CanonicalOrClean(*data));
}

// "2026-12-15T18-36-00.123Z": a time that sorts and is a valid folder name everywhere.
std::string BackupStamp() {
  std::string stamp = NowRFC3339Milli();
  for (char& c : stamp)
    if (c == ':') c = '-';
  return stamp;
}

}  // namespace

namespace internal {

Result<fs::path> BackupFolder(const TargetPolicy& policy, std::string_view agent) {
  HK_TRY_ASSIGN(fs::path data, config::GetDataDir());
  fs::path dir = data / "backup" /
                 (policy.BackupStamp.empty() ? BackupStamp() : policy.BackupStamp) /
                 std::string(agent);
  // Owner-only: a backup may hold the user's tokens.
  if (auto made = fsx::MkdirAll(dir, 0700); !made)
    return Fail(platform::PathError("mkdir", dir, platform::ErrnoOf(made.error())));
  return dir;
}

Result<fs::path> PutWithoutReplacing(const fs::path& slot,
                                     const std::function<Status(const fs::path&)>& put) {
  constexpr int kTries = 100;
  for (int n = 0; n < kTries; ++n) {
    fs::path candidate = n == 0 ? slot : fs::path(slot.string() + "." + std::to_string(n));
    auto st = put(candidate);
    if (st) return candidate;
    if (platform::ErrnoOf(st.error()) != EEXIST) return Fail(st.error());
  }
  return Fail(platform::SysError(EEXIST));
}

}  // namespace internal

TargetPolicy RecordedNames(std::vector<std::string> names, bool force,
                           std::vector<ServerKey> servers) {
  std::sort(names.begin(), names.end());
  std::sort(servers.begin(), servers.end());
  TargetPolicy policy;
  policy.Recorded = [names = std::move(names)](std::string_view name) {
    return std::binary_search(names.begin(), names.end(), name);
  };
  policy.RecordedServer = [servers = std::move(servers)](const ServerKey& key) {
    return std::binary_search(servers.begin(), servers.end(), key);
  };
  policy.Force = force;
  policy.BackupStamp = BackupStamp();
  return policy;
}

Result<std::vector<std::string>> GuardTargets(const std::vector<Placement>& placements,
                                              const fs::path& source_dir, std::string_view agent,
                                              const TargetPolicy& policy) {
  std::vector<fs::path> theirs;
  for (const auto& [source, target] : placements) {
    auto st = platform::LstatPath(target);
    if (!st) {
      if (platform::ErrnoOf(st.error()) == ENOENT) continue;
      return Fail(platform::PathError("stat", target, platform::ErrnoOf(st.error())));
    }
    if (policy.Recorded && policy.Recorded(target.filename().string())) continue;
    if (st->IsSymlink() && IsOurLink(target, source_dir)) continue;
    // Replacing a copy of the very content to be placed loses nothing.
    if (st->IsDirectory() && fsx::SameTree(source, target)) continue;
    theirs.push_back(target);
  }
  if (theirs.empty()) return std::vector<std::string>{};
  if (!policy.Force)
    return Fail(
        Sprintf("%s 已存在且不是 hivekit 安装的内容,未做任何改动。请先把它移走,"
                "或加 --force 将它移到 ~/.hivekit/backup/ 下的备份后再安装",
                theirs.front().c_str()));

  HK_TRY_ASSIGN(fs::path folder, internal::BackupFolder(policy, agent));
  std::vector<std::string> moved;
  for (const fs::path& target : theirs) {
    // The agent folder's own name keeps a skill and a command of one name apart.
    fs::path dir = folder / target.parent_path().filename();
    if (auto made = fsx::MkdirAll(dir, 0700); !made)
      return Fail(platform::PathError("mkdir", dir, platform::ErrnoOf(made.error())));
    auto slot = internal::PutWithoutReplacing(dir / target.filename(), [&](const fs::path& p) {
      return platform::RenameNoReplace(target, p);
    });
    if (!slot)
      return Fail(Sprintf("无法把 %s 移到备份 %s: %s;请先手动把它移走", target.c_str(), dir.c_str(),
                          slot.error().message().c_str()));
    moved.push_back(Sprintf("已把原有的 %s 移到备份 %s", target.c_str(), slot->c_str()));
  }
  return moved;
}

}  // namespace hivekit::installer
