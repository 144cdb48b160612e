// One update attempt: the release manifest, the verified download, the shim
// switch and the daemon restart; and the update lock that keeps attempts apart.
#include <openssl/evp.h>

#include <memory>

#include "base/decode.hpp"
#include "base/strings.hpp"
#include "fsx/fsx.hpp"
#include "httpx/fetch.hpp"
#include "httpx/httpx.hpp"
#include "platform/file.hpp"
#include "platform/hardlink.hpp"
#include "platform/home.hpp"
#include "platform/process.hpp"
#include "selfupdate/selfupdate.hpp"
#include "semver/semver.hpp"

namespace hivekit::selfupdate {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kMaxManifestBytes = 1 << 20;
constexpr auto kManifestLimit = 10s;
constexpr auto kDownloadLimit = 180s;
constexpr auto kDaemonRestartLimit = 15s;
constexpr auto kStaleLock = 10min;

using internal::ReleaseAsset;
using internal::ReleaseManifest;

Status ReadAsset(jsonraw::Scanner& s, ReleaseAsset& a) {
  constexpr std::string_view r = "a release file";
  return decode::ReadObject(s, {}, [&](std::string_view key) -> Status {
    if (key == "name") return decode::ReadString(s, {r, key}, a.Name);
    if (key == "sha256") return decode::ReadString(s, {r, key}, a.Sha256);
    if (key == "size") return decode::ReadInt64(s, {r, key}, a.Size);
    return s.SkipValue();
  });
}

Status ReadManifest(jsonraw::Scanner& s, ReleaseManifest& m) {
  constexpr std::string_view r;  // the top level
  return decode::ReadObject(s, {}, [&](std::string_view key) -> Status {
    if (key == "version") return decode::ReadString(s, {r, key}, m.Version);
    if (key == "files") {
      bool was_null = false;
      HK_TRY(decode::ReadMap(s, {r, key}, was_null,
                             [&](const std::string& name) { return ReadAsset(s, m.Files[name]); }));
      if (was_null) m.Files.clear();
      return {};
    }
    return s.SkipValue();
  });
}

// The reason of an HTTP failure without the registry client's envelope text.
std::string TransportReason(const Error& err) {
  if (const httpx::APIError* api = httpx::AsAPIError(err)) return api->Message;
  return err.message();
}

Result<ReleaseManifest> FetchManifest(const Context& ctx, std::string_view base_url) {
  auto reply = httpx::Fetch(ctx, std::string(base_url) + "/latest.json",
                            {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}},
                            std::chrono::duration_cast<std::chrono::milliseconds>(kManifestLimit));
  if (!reply) return Fail("fetch latest.json: " + TransportReason(reply.error()));
  if (reply->Status() != 200) return Fail(Sprintf("fetch latest.json: HTTP %d", reply->Status()));
  std::string body;
  char buf[16384];
  while (body.size() < kMaxManifestBytes) {
    auto n =
        reply->Read(std::span<char>(buf, std::min(sizeof buf, kMaxManifestBytes - body.size())));
    if (!n) return Fail("decode latest.json: " + TransportReason(n.error()));
    if (*n == 0) break;
    body.append(buf, *n);
  }
  reply->Close();
  return internal::DecodeReleaseManifest(body);
}

}  // namespace

Result<ReleaseManifest> internal::DecodeReleaseManifest(std::string_view body) {
  auto manifest = decode::ParseWhole<ReleaseManifest>(body, ReadManifest);
  if (!manifest) return Wrap("decode latest.json", manifest.error());
  if (!IsReleaseVersion(manifest->Version))
    return Fail("latest.json contains invalid version " + Quote(manifest->Version));
  return manifest;
}

Status internal::ValidateAsset(const ReleaseAsset& a) {
  const std::string key(kPlatformKey);
  if (a.Name.empty() || a.Name.find('/') != std::string::npos ||
      a.Name.find('\\') != std::string::npos || a.Name == "." || a.Name == "..")
    return Fail("latest.json contains invalid asset name " + Quote(a.Name));
  if (a.Sha256.size() != 64) return Fail("latest.json contains invalid sha256 for " + key);
  if (auto bad = a.Sha256.find_first_not_of("0123456789abcdefABCDEF"); bad != std::string::npos) {
    const auto c = static_cast<unsigned char>(a.Sha256[bad]);
    std::string reason = Sprintf("encoding/hex: invalid byte: U+%04X", c);
    if (c >= 0x20 && c < 0x7f) reason += Sprintf(" '%c'", c);
    return Fail("latest.json contains invalid sha256 for " + key + ": " + reason);
  }
  if (a.Size < 0) return Fail("latest.json contains invalid size for " + key);
  if (a.Name != kAssetName)
    return Fail("latest.json asset for " + key + " is " + Quote(a.Name) + ", want " +
                Quote(std::string(kAssetName)));
  return {};
}

namespace {

std::string TempName(std::string_view prefix) {
  return std::string(prefix) + std::to_string(platform::RandomNumber());
}

// A download in progress is named after its process, as the program's other
// temporaries are, so that one killed midway can be told from a live one.
constexpr std::string_view kPartialPrefix = ".hivekit.new.";

std::string PartialName() {
  return std::string(kPartialPrefix) + std::to_string(platform::ProcessId()) + "-" +
         std::to_string(platform::RandomNumber());
}

// Removes what killed attempts left in the version folders: downloads whose
// process is gone or that are older than a day (those named before they
// carried their process, by age alone), and a version folder left empty.
// Called under the update lock, so no other attempt is downloading.
void RemoveStalePartials(const fs::path& versions) {
  std::error_code ec;
  for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_symlink(kind) || !it->is_directory(kind)) continue;
    fsx::RemoveStaleTemps(it->path(), kPartialPrefix, fsx::Ownerless::kRemoveWhenOld);
    fs::remove(it->path(), kind);  // only when nothing is in it
  }
}

struct DigestCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Removes the named file on every way out unless it was put in place.
class TempFile {
 public:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) (void)platform::RemoveFile(path_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const fs::path& path() const { return path_; }
  void Keep() { path_.clear(); }

 private:
  fs::path path_;
};

// Downloads the asset into `target` through a temporary file in its folder;
// nothing is at `target` unless size and digest matched.
Status DownloadRelease(const Context& ctx, std::string_view base_url, std::string_view version,
                       const ReleaseAsset& asset, const fs::path& target) {
  const std::string url = std::string(base_url) + "/" + std::string(version) + "/" + asset.Name;
  auto reply = httpx::Fetch(ctx, url, {},
                            std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadLimit));
  if (!reply) return Fail("download " + asset.Name + ": " + TransportReason(reply.error()));
  if (reply->Status() != 200)
    return Fail(Sprintf("download %s: HTTP %d", asset.Name.c_str(), reply->Status()));

  if (auto ok = fsx::MkdirAll(target.parent_path(), 0755); !ok)
    return Wrap("create version directory", ok.error());
  TempFile tmp(target.parent_path() / PartialName());
  auto fd = platform::OpenFile(
      tmp.path(), platform::kOpenWrite | platform::kOpenCreate | platform::kOpenExclusive, 0755);
  if (!fd) {
    tmp.Keep();  // not ours: creation failed
    return Wrap("create download file", fd.error());
  }
  std::unique_ptr<EVP_MD_CTX, DigestCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return Fail("write downloaded binary: sha256 unavailable");
  std::int64_t written = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = reply->Read(buf);
    if (!n) return Fail("write downloaded binary: " + TransportReason(n.error()));
    if (*n == 0) break;
    if (auto ok = platform::WriteAll(*fd, std::string_view(buf.data(), *n)); !ok)
      return Wrap("write downloaded binary", ok.error());
    EVP_DigestUpdate(md.get(), buf.data(), *n);
    written += static_cast<std::int64_t>(*n);
  }
  if (auto ok = platform::Sync(*fd); !ok) return Wrap("write downloaded binary", ok.error());
  fd->reset();

  if (asset.Size >= 1 && written != asset.Size)
    return Fail(Sprintf("downloaded size mismatch: expected %lld, got %lld",
                        static_cast<long long>(asset.Size), static_cast<long long>(written)));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string got;
  for (unsigned i = 0; i < len; ++i) {
    got += kHex[digest[i] >> 4];
    got += kHex[digest[i] & 15];
  }
  if (got != ToLowerAscii(asset.Sha256))
    return Fail("sha256 mismatch: expected " + asset.Sha256 + ", got " + got);
  // rename(2) replaces atomically: a running executable at `target` keeps its
  // old file, and no moment exists without a complete one.
  if (auto ok = platform::Rename(tmp.path(), target); !ok)
    return Wrap("install binary", ok.error());
  tmp.Keep();
  return {};
}

// Points the shim at `version`, replacing it atomically.
Status SwitchCommandEntry(const fs::path& shim, std::string_view version) {
  HK_TRY(fsx::MkdirAll(shim.parent_path(), 0755));
  TempFile tmp(shim.parent_path() / TempName(".hivekit.shim."));
  auto fd = platform::OpenFile(
      tmp.path(), platform::kOpenWrite | platform::kOpenCreate | platform::kOpenExclusive, 0755);
  if (!fd) {
    tmp.Keep();
    return Fail(fd.error());
  }
  HK_TRY(platform::WriteAll(*fd, internal::ShimText(version)));
  HK_TRY(platform::SetMode(*fd, 0755));  // whatever the umask
  fd->reset();
  HK_TRY(platform::Rename(tmp.path(), shim));
  tmp.Keep();
  return {};
}

// The new executable decides whether a running daemon is outdated; its answer
// does not matter here.
void RestartOutdatedDaemon(const Context& ctx, const fs::path& target) {
  auto [limited, cancel] = ctx.WithTimeout(kDaemonRestartLimit);
  platform::ProcessOptions opts;
  opts.Env = {{"HIVEKIT_FORCE_CLI", "1"}, {"HIVEKIT_NO_UPDATE", "1"}};
  (void)platform::RunProcess(
      limited, {target.string(), "daemon", "restart-if-outdated", "--non-interactive"}, opts);
  cancel.Cancel();
}

}  // namespace

namespace internal {

std::string ShimText(std::string_view version) {
  // Relative to $HOME so the home folder can move; the version text is a
  // release version, which needs no quoting inside double quotes.
  return "#!/bin/sh\nHIVEKIT_FORCE_CLI=1\nexport HIVEKIT_FORCE_CLI\nexec "
         "\"$HOME/.local/share/hivekit/versions/" +
         std::string(version) + "/hivekit\" \"$@\"\n";
}

ApplyOutcome ApplyLatest(const Context& ctx, std::string_view base_url, std::string_view from,
                         const fs::path& executable) {
  ApplyOutcome out;
  auto fail = [&](Error err) {
    out.Failure = std::move(err);
    return out;
  };
  // The downloaded file is run: it must come from where it claims to.
  if (!httpx::SecureOrLoopback(base_url))
    return fail(Error("release site must use https: " + httpx::RedactURL(base_url)));
  auto manifest = FetchManifest(ctx, base_url);
  if (!manifest) return fail(manifest.error());
  out.Offered = manifest->Version;
  if (semver::CompareVersions(manifest->Version, from) <= 0) return out;
  if (!IsManaged(executable))
    return fail(Error("current binary is not managed by the Web installer"));
  auto asset = manifest->Files.find(std::string(kPlatformKey));
  if (asset == manifest->Files.end())
    return fail(Error("latest.json has no asset for " + std::string(kPlatformKey)));
  if (auto ok = internal::ValidateAsset(asset->second); !ok) return fail(ok.error());
  if (auto home = platform::HomeDir(); !home)
    return fail(home.error().Wrap("resolve home directory"));
  auto target = VersionExecutable(manifest->Version);
  auto shim = ShimPath();
  if (!target) return fail(target.error());
  if (!shim) return fail(shim.error());

  const fs::path dir = target->parent_path();
  RemoveStalePartials(dir.parent_path());
  std::error_code ec;
  const bool dir_existed = fs::exists(dir, ec);
  if (auto ok = DownloadRelease(ctx, base_url, manifest->Version, asset->second, *target); !ok) {
    // A failed download leaves nothing behind, not even the new version's folder.
    if (!dir_existed) fs::remove(dir, ec);
    return fail(ok.error());
  }
  if (auto ok = SwitchCommandEntry(*shim, manifest->Version); !ok) {
    (void)platform::RemoveFile(*target);
    if (!dir_existed) fs::remove(dir, ec);
    return fail(ok.error().Wrap("switch command entry"));
  }
  RestartOutdatedDaemon(ctx, *target);
  out.Updated = true;
  return out;
}

UpdateLock::~UpdateLock() {
  if (path_.empty()) return;
  // Only our own file: a holder that took over a stale lock has another one.
  if (auto info = platform::LstatPath(path_); info && info->Inode == inode_)
    (void)platform::RemoveFile(path_);
}

UpdateLock::UpdateLock(UpdateLock&& other) noexcept
    : path_(std::exchange(other.path_, {})), inode_(other.inode_) {}

namespace {

// Whether a lock file last modified at `modified` (seconds since 1970) is
// still an attempt's, not left by a crash. A time ahead of the clock is no
// running attempt's either (the clock was set back since it was written), and
// would otherwise block every update until the clock caught up.
bool LockFresh(std::int64_t modified, std::chrono::system_clock::time_point now) {
  const auto age = now - std::chrono::system_clock::time_point(std::chrono::seconds(modified));
  return age >= std::chrono::seconds(0) && age <= kStaleLock;
}

}  // namespace

bool UpdateLockHeld(const fs::path& dir, std::chrono::system_clock::time_point now) {
  auto info = platform::LstatPath(dir / "update.lock");
  return info && LockFresh(info->ModifiedSeconds, now);
}

std::optional<UpdateLock> AcquireUpdateLock(const fs::path& dir,
                                            std::chrono::system_clock::time_point now) {
  if (!fsx::MkdirAll(dir, 0755)) return std::nullopt;
  const fs::path lock = dir / "update.lock";
  // The pid is in the file before the file has its name, so nobody ever reads
  // an empty lock; link(2) gives the name only if it is free.
  TempFile tmp(dir / TempName(".update.lock."));
  {
    auto fd = platform::OpenFile(
        tmp.path(), platform::kOpenWrite | platform::kOpenCreate | platform::kOpenExclusive, 0600);
    if (!fd) {
      tmp.Keep();
      return std::nullopt;
    }
    if (!platform::WriteAll(*fd, std::to_string(platform::ProcessId()) + "\n")) return std::nullopt;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (platform::LinkNew(tmp.path(), lock)) {
      auto info = platform::LstatPath(lock);
      if (!info) return std::nullopt;
      UpdateLock held;
      held.path_ = lock;
      held.inode_ = info->Inode;
      return held;
    }
    auto info = platform::LstatPath(lock);
    if (!info) continue;  // released meanwhile
    if (LockFresh(info->ModifiedSeconds, now)) return std::nullopt;
    // Moved aside before it is removed, and removed only if it is still the
    // stale file: a fresh lock that replaced it meanwhile goes back.
    const fs::path aside = dir / TempName(".update.lock.stale.");
    if (!platform::Rename(lock, aside)) continue;
    auto moved = platform::LstatPath(aside);
    if (moved && moved->Inode != info->Inode) {
      (void)platform::LinkNew(aside, lock);
      (void)platform::RemoveFile(aside);
      return std::nullopt;
    }
    (void)platform::RemoveFile(aside);
  }
  return std::nullopt;
}

}  // namespace internal

}  // namespace hivekit::selfupdate
