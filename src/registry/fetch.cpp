// Fetching a resource from the registry: download, integrity check, and a
// cache folder that only ever holds a complete, checked unpack.

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/printable.hpp"
#include "base/strings.hpp"
#include "cache/cache.hpp"
#include "fsx/fsx.hpp"
#include "logx/logx.hpp"
#include "platform/file.hpp"
#include "platform/syserror.hpp"
#include "progress/progress.hpp"
#include "registry/registry.hpp"
#include "tarx/tarx.hpp"

namespace hivekit::registry {

namespace fs = std::filesystem;

struct ServerProvider::Download {
  httpx::Response Body;
  std::string Integrity;  // expected; empty when the server gave none
};

namespace {

// The name and version become folders under the cache: each must be exactly
// one ordinary path element, whatever the server or the command line said.
bool IsPlainPathElement(std::string_view s) {
  if (s.empty() || s == "." || s == ".." || HasControls(s)) return false;
  return s.find_first_of("/\\") == std::string_view::npos;
}

// Worker version choice: the wanted version, else the detail's latest, and its
// integrity from the detail's version list.
Result<std::pair<std::string, std::string>> WorkerVersionIntegrity(
    const serverapi::DetailVo& detail, std::string_view wanted) {
  std::string version(TrimSpace(wanted));
  if (version.empty()) version = TrimSpace(detail.Latest);
  if (version.empty()) return Fail("Worker Skill 详情未返回 latest 版本");
  for (const auto& v : detail.Versions) {
    if (TrimSpace(v.Version) != version) continue;
    std::string integrity(TrimSpace(v.Integrity));
    if (integrity.empty())
      return Fail(Sprintf("Worker Skill %s@%s 未返回 integrity", detail.Entry.Name.c_str(),
                          version.c_str()));
    return std::make_pair(version, integrity);
  }
  return Fail(Sprintf("Worker Skill 详情中不存在版本 %s", version.c_str()));
}

// A fresh, empty folder beside `target`, to unpack into.
Result<fs::path> MakeStagingDir(const fs::path& target) {
  return fsx::MakeTempDir(target.parent_path());
}

// Removes a folder tree this package made (links inside are removed, never followed).
void RemoveTree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) logx::Debug("清理临时目录失败: " + dir.string() + ": " + ec.message());
}

// Moves the checked unpack into place. An older copy at the target is moved
// aside first and removed afterwards, so the target is never a mix of two.
Status MoveIntoPlace(const fs::path& staged, const fs::path& target) {
  std::vector<fs::path> old;
  Status status;
  for (int attempt = 0;; ++attempt) {
    std::error_code ec;
    fs::rename(staged, target, ec);
    if (!ec) break;
    bool occupied = ec == std::errc::directory_not_empty || ec == std::errc::file_exists ||
                    ec == std::errc::is_a_directory || ec == std::errc::not_a_directory;
    if (!occupied || attempt == 3) {
      status = Fail(
          platform::SysError(ec).Wrap(Sprintf("rename %s %s", staged.c_str(), target.c_str())));
      break;
    }
    // Another fetch of the same version may be doing the same: whoever renames
    // last wins, and each removes only what it moved aside.
    auto aside = MakeStagingDir(target);
    if (!aside) {
      status = std::unexpected(aside.error());
      break;
    }
    fs::path slot = *aside / "old";
    fs::rename(target, slot, ec);
    old.push_back(*aside);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      status =
          Fail(platform::SysError(ec).Wrap(Sprintf("rename %s %s", target.c_str(), slot.c_str())));
      break;
    }
  }
  if (!status) {
    // The copy moved aside goes back: a failed fetch leaves the cache as it
    // was, never without the folder that earlier installs link to. A copy
    // that cannot go back stays where it is rather than being deleted.
    std::error_code ec;
    if (!old.empty() && fs::exists(old.back() / "old", ec)) {
      fs::rename(old.back() / "old", target, ec);
      if (ec) old.pop_back();
    }
  }
  for (const auto& dir : old) RemoveTree(dir);
  return status;
}

// The folder inside a staging folder that the archive unpacks into.
constexpr const char* kUnpacked = "unpacked";

// Writes the reply body to `file` (created new, private to us) while hashing
// it; the integrity of what was written.
Result<std::string> SaveBody(httpx::Response& body, const fs::path& file) {
  auto too_large = [] {
    return Fail(Sprintf("下载内容超过 %lld 字节上限,已停止",
                        static_cast<long long>(tarx::kMaxArchiveSize)));
  };
  // A declared length over the limit fails before a byte is stored.
  const std::string length = body.Header("Content-Length");
  std::int64_t declared = 0;
  auto [end, err] = std::from_chars(length.data(), length.data() + length.size(), declared);
  if (err == std::errc() && declared > tarx::kMaxArchiveSize) return too_large();
  HK_TRY_ASSIGN(auto fd, platform::OpenFile(file,
                                            platform::kOpenWrite | platform::kOpenCreate |
                                                platform::kOpenExclusive | platform::kOpenNoFollow,
                                            0600));
  tarx::IntegrityHasher hasher;
  std::string buffer(1 << 20, '\0');
  std::int64_t total = 0;
  auto meter = progress::Meter::Start("下载", err == std::errc() ? declared : -1);
  for (;;) {
    HK_TRY_ASSIGN(std::size_t n, body.Read(buffer));
    if (n == 0) break;
    total += static_cast<std::int64_t>(n);
    meter.Update(total);
    if (total > tarx::kMaxArchiveSize) return too_large();
    std::string_view piece(buffer.data(), n);
    hasher.Update(piece);
    if (auto w = platform::WriteAll(fd, piece); !w)
      return Fail(platform::PathError("write", file, platform::ErrnoOf(w.error())));
  }
  if (auto c = fd.Close(); !c)
    return Fail(platform::PathError("write", file, platform::ErrnoOf(c.error())));
  return hasher.Finish();
}

}  // namespace

Result<ServerProvider::Download> ServerProvider::DownloadArchive(
    const Context& ctx, const model::MarketplaceEntry& entry) const {
  HK_TRY(EnsureResourceAccess());
  if (worker_api_) {
    HK_TRY_ASSIGN(auto detail, worker_api_->WorkerDetail(ctx, entry.Name));
    HK_TRY_ASSIGN(auto found, WorkerVersionIntegrity(detail, entry.Version));
    HK_TRY_ASSIGN(auto reply, worker_api_->WorkerDownload(ctx, entry.Name, found.first));
    return Download{std::move(reply.Body), found.second};
  }
  if (device_mode_) {
    HK_TRY_ASSIGN(auto version, api_.AgentSkillVersionDetail(ctx, entry.Name, entry.Version));
    HK_TRY_ASSIGN(auto reply, api_.AgentSkillDownload(ctx, entry.Name, entry.Version));
    return Download{std::move(reply.Body), version.Integrity};
  }
  HK_TRY_ASSIGN(auto reply, api_.Download(ctx, entry.Name, entry.Version));
  return Download{std::move(reply.Body), std::move(reply.Integrity)};
}

// Downloads, checks and unpacks into `work`/unpacked. The download goes to a
// file while it is hashed, never whole into memory, and stops at the largest
// archive that could unpack.
Result<source::ParsedSource> ServerProvider::DownloadAndUnpack(const Context& ctx,
                                                               const model::MarketplaceEntry& entry,
                                                               const fs::path& work) const {
  HK_TRY_ASSIGN(auto download, DownloadArchive(ctx, entry));
  const fs::path archive = work / "archive";
  auto saved = SaveBody(download.Body, archive);
  download.Body.Close();
  if (!saved) return Wrap("read tarball", saved.error());

  std::string label = entry.Version.empty() ? entry.Name : entry.Name + "@" + entry.Version;
  if (!download.Integrity.empty()) {
    if (*saved != download.Integrity)
      return Fail(Sprintf("tarball integrity 不符: 期望 %s, 实际 %s", download.Integrity.c_str(),
                          saved->c_str()));
  } else {
    logx::Warn("服务器未提供 " + label + " 的 integrity,下载内容未经校验");
  }

  const fs::path staged = work / kUnpacked;
  HK_TRY(tarx::UnpackFile(archive, staged));
  return source::ParseLocalSource(staged);
}

namespace {

Result<fs::path> CacheFolder(std::string_view name, std::string_view version) {
  HK_TRY_ASSIGN(auto resources, cache::GetCacheResourcesDir());
  fs::path target = resources / "server" / std::string(name);
  if (!version.empty()) target /= std::string(version);
  return target;
}

}  // namespace

std::optional<fs::path> CachedResource(std::string_view name, std::string_view version) {
  if (!IsPlainPathElement(name) || version.empty() || !IsPlainPathElement(version))
    return std::nullopt;
  auto folder = CacheFolder(name, version);
  if (!folder) return std::nullopt;
  auto info = platform::LstatPath(*folder);
  if (!info || !info->IsDirectory()) return std::nullopt;
  return *folder;
}

Result<FetchedResource> ServerProvider::FetchResource(const Context& ctx,
                                                      const model::MarketplaceEntry& entry,
                                                      source::ResolveOptions) const {
  if (!IsPlainPathElement(entry.Name))
    return Fail("资源名称无效(必须是单个普通路径段): " + entry.Name);
  if (!entry.Version.empty() && !IsPlainPathElement(entry.Version))
    return Fail("资源版本无效(必须是单个普通路径段): " + entry.Version);

  HK_TRY_ASSIGN(fs::path target, CacheFolder(entry.Name, entry.Version));
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Fail(platform::PathError("mkdir", target.parent_path(), ec));

  // Downloaded, unpacked and checked aside, then moved into place whole: a
  // failed or interrupted fetch never leaves a half folder that a later install
  // would take for the resource.
  HK_TRY_ASSIGN(auto work, MakeStagingDir(target));
  auto parsed = DownloadAndUnpack(ctx, entry, work);
  if (parsed) {
    if (auto moved = MoveIntoPlace(work / kUnpacked, target); !moved)
      parsed = std::unexpected(moved.error());
  }
  RemoveTree(work);
  if (!parsed) return std::unexpected(parsed.error());
  parsed->LocalPath = target;
  parsed->LockSource = model::LockSource{};
  parsed->LockSource.Type = "server";
  return FetchedResource{std::move(*parsed)};
}

}  // namespace hivekit::registry
