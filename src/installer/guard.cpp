// Whether what already stands at an install target may be replaced. An agent's
// skills folder is shared with the user: a folder written by hand there is
// theirs, and an install must never be the thing that deletes it.
#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/cleanpath.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "config/config.hpp"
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

TargetPolicy RecordedNames(std::vector<std::string> names, bool force) {
  std::sort(names.begin(), names.end());
  return TargetPolicy{[names = std::move(names)](std::string_view name) {
                        return std::binary_search(names.begin(), names.end(), name);
                      },
                      force};
}

Result<std::vector<std::string>> GuardTargets(const std::vector<fs::path>& targets,
                                              const fs::path& source_dir,
                                              const TargetPolicy& policy) {
  std::vector<fs::path> theirs;
  for (const fs::path& target : targets) {
    auto st = platform::LstatPath(target);
    if (!st) {
      if (platform::ErrnoOf(st.error()) == ENOENT) continue;
      return Fail(platform::PathError("stat", target, platform::ErrnoOf(st.error())));
    }
    if (policy.Recorded && policy.Recorded(target.filename().string())) continue;
    if (st->IsSymlink() && IsOurLink(target, source_dir)) continue;
    theirs.push_back(target);
  }
  if (theirs.empty()) return std::vector<std::string>{};
  if (!policy.Force)
    return Fail(
        Sprintf("%s 已存在且不是 hivekit 安装的内容,未做任何改动。请先把它移走,"
                "或加 --force 将它移到 ~/.hivekit/backup/ 下的备份后再安装",
                theirs.front().c_str()));

  HK_TRY_ASSIGN(fs::path data, config::GetDataDir());
  const fs::path stamp_dir = data / "backup" / BackupStamp();
  std::vector<std::string> moved;
  for (const fs::path& target : theirs) {
    // The agent folder's own name keeps a skill and a command of one name apart.
    fs::path slot = stamp_dir / target.parent_path().filename() / target.filename();
    std::error_code ec;
    fs::create_directories(slot.parent_path(), ec);
    if (ec) return Fail(platform::PathError("mkdir", slot.parent_path(), ec));
    if (auto renamed = platform::Rename(target, slot); !renamed)
      return Fail(Sprintf("无法把 %s 移到备份 %s: %s;请先手动把它移走", target.c_str(),
                          slot.c_str(), renamed.error().message().c_str()));
    moved.push_back(Sprintf("已把原有的 %s 移到备份 %s", target.c_str(), slot.c_str()));
  }
  return moved;
}

}  // namespace hivekit::installer
