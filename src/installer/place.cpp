// Names, paths, guarded removal and the placing of one folder by link or copy.
#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/cleanpath.hpp"
#include "base/printable.hpp"
#include "base/strings.hpp"
#include "fsx/fsx.hpp"
#include "installer/installer.hpp"
#include "installer/internal.hpp"
#include "logx/logx.hpp"
#include "platform/file.hpp"
#include "platform/syserror.hpp"

namespace hivekit::installer {

namespace fs = std::filesystem;

namespace internal {

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

bool Within(const fs::path& inner, const fs::path& outer) {
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

Status CheckInsideResource(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  fs::path base = CleanPath(fs::absolute(root, ec));
  fs::path p = ec ? CleanPath(path) : CleanPath(fs::absolute(path, ec));
  if (!ec && Within(p, base)) return {};
  return Fail("拒绝使用资源目录之外的路径: " + path.string());
}

}  // namespace internal

using internal::Within;

namespace {

// Where `p` is, its parent's links resolved but not its own last element (which
// may be a link that is about to be removed).
fs::path Located(const fs::path& p) {
  std::error_code ec;
  fs::path clean = CleanPath(fs::absolute(p, ec));
  fs::path parent = fs::weakly_canonical(clean.parent_path(), ec);
  if (ec) return clean;
  return parent / clean.filename();
}

// The last element of `p` as written, trailing separators ignored.
std::string LastElement(const fs::path& p) {
  std::string last;
  for (const fs::path& part : p)
    if (!part.empty()) last = part.string();
  return last;
}

}  // namespace

Status ValidateName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return Fail("非法的名称 " + Quote(name) + ": 必须是单个目录名");
  if (HasControls(name)) return Fail("非法的名称 " + Quote(name) + ": 不能含控制字符");
  return {};
}

fs::path ResolvePath(const fs::path& base, std::string_view path) {
  fs::path p(path);
  if (p.is_absolute()) return CleanPath(p);
  return CleanPath(base / p);
}

Status ClearTarget(const fs::path& target) {
  fs::path clean = CleanPath(target);
  std::string last = LastElement(target);
  // Cleaning "skills/.." leaves the agent's whole folder; look at the path as
  // given as well as at its clean form.
  if (clean.empty() || clean == "." || clean == ".." || clean.filename() == "." ||
      clean.filename() == ".." || !clean.has_relative_path() || clean == clean.parent_path() ||
      last == "." || last == "..")
    return Fail("拒绝清理可疑的安装目标路径: " + target.string());
  std::error_code ec;
  // remove_all deletes a link itself and never descends through one.
  fs::remove_all(clean, ec);
  if (ec) return Wrap("清理安装目标 " + target.string(), platform::PathError("remove", clean, ec));
  return {};
}

Status RemoveInstalled(const fs::path& agent_dir, std::string_view name) {
  HK_TRY(ValidateName(name));
  return ClearTarget(agent_dir / std::string(name));
}

Result<std::string> InstallWithMode(const fs::path& src, const fs::path& target,
                                    std::string_view mode, const platform::LinkMaker& links) {
  auto copy_error = [&](const Error& cause) {
    return Wrap(Sprintf("copy %s -> %s", src.c_str(), target.c_str()), cause);
  };
  // A missing source would otherwise leave a dangling link reported as installed,
  // after the working installation had already been cleared.
  std::error_code ec;
  fs::file_status st = fs::status(src, ec);
  if (ec) return copy_error(platform::PathError("stat", src, ec));
  if (!fs::is_directory(st)) return copy_error(platform::PathError("stat", src, ENOTDIR));

  fs::path src_real = fs::canonical(src, ec);
  if (ec) return copy_error(platform::PathError("stat", src, ec));
  fs::path target_at = Located(target);
  // Clearing a target that holds the source (adding a folder from inside the
  // agent's own skills folder) would delete the source itself.
  if (Within(src_real, target_at))
    return Fail(Sprintf("拒绝覆盖安装目标 %s: 源目录 %s 位于其中", target.c_str(), src.c_str()));
  // A copy into the source's own tree would copy itself without end.
  bool copy_into_source = Within(target_at, src_real);
  if (copy_into_source && mode != model::kInstallModeSymlink)
    return copy_error(Error("目标位于源目录之内,拒绝复制"));

  HK_TRY(ClearTarget(target));

  if (mode == model::kInstallModeSymlink) {
    fs::path link_text = CleanPath(fs::absolute(src, ec));
    if (ec) link_text = CleanPath(src);
    auto made = fsx::CreateSymlink(link_text, CleanPath(target), links);
    if (made) return std::string(model::kInstallModeSymlink);
    logx::Debug("无法创建符号链接，改为复制: " + made.error().message());
    if (copy_into_source) return copy_error(Error("目标位于源目录之内,拒绝复制"));
  }
  // The copy is made beside the target and moved into place whole: a run
  // killed halfway leaves a temporary that a later run sweeps, never a half
  // skill in the agent's folder that nothing records.
  const fs::path clean = CleanPath(target);
  const fs::path parent = clean.parent_path();
  if (auto s = fsx::MkdirAll(parent); !s)
    return copy_error(s.error().Wrap("mkdir " + parent.string()));
  const fs::path staging = fsx::TempPath(parent);
  if (auto s = fsx::CopyDir(src, staging, links); !s) {
    fs::remove_all(staging, ec);
    return copy_error(s.error());
  }
  if (auto s = platform::Rename(staging, clean); !s) {
    fs::remove_all(staging, ec);
    return copy_error(s.error());
  }
  return std::string(model::kInstallModeCopy);
}

}  // namespace hivekit::installer
