#include <openssl/rand.h>

#include "base/strings.hpp"
#include "daemon/device/device.hpp"
#include "fsx/fsx.hpp"
#include "httpx/httpx.hpp"

namespace hivekit::daemon::device {

namespace fs = std::filesystem;

namespace {

Status MakeDataDir(const fs::path& dir) {
  if (auto made = fsx::MkdirAll(dir, 0755); !made)
    return Wrap(Sprintf("mkdir %s", dir.c_str()), made.error());
  return {};
}

}  // namespace

Result<std::string> LoadOrCreateInstallationID(const fs::path& path) {
  if (auto text = fsx::ReadFileIfExists(path); text && *text) {
    std::string id(TrimSpace(**text));
    // Eight or more bytes after trimming are kept as the id; a missing, blank or shorter file
    // falls through and is replaced: "abc1234" (7 bytes) gets a new id, "abc12345" stays.
    if (id.size() > 7) return id;
  }
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    return Wrap("生成 installationId 失败", Error("no random source"));
  std::string id;
  // Two digits per byte, leading zero kept, so 16 bytes give 32 characters, enough to pass the
  // length check on the next start.
  for (unsigned char b : bytes) id += Sprintf("%02x", b);
  HK_TRY(MakeDataDir(path.parent_path()));
  if (auto written = fsx::AtomicWritePrivate(path, id); !written)
    return Wrap(Sprintf("write %s", path.c_str()), written.error());
  return id;
}

Result<std::string> LoadOrCreateInstallationID() {
  HK_TRY_ASSIGN(auto dir, runtime::DataDir());
  return LoadOrCreateInstallationID(dir / "installation_id");
}

std::string RefreshTokenFileName() {
  return httpx::TestEnvironment() ? "device_refresh_token.test" : "device_refresh_token";
}

Result<std::string> CredStore::LoadRefresh() const {
  HK_TRY_ASSIGN(auto text, fsx::ReadPrivateFileIfExists(path_));
  // A missing file is an empty token, not an error; InitLocal and InitAuth turn it into the
  // not-registered failure.
  if (!text) return std::string();
  return std::string(TrimSpace(*text));
}

Status CredStore::SaveRefresh(std::string_view token) const {
  // Through a fresh temporary name and a rename: a half-written token would
  // lose the device its registration, and a link planted at the path is
  // replaced, never written through.
  if (auto written = fsx::AtomicWritePrivate(path_, token); !written)
    return Wrap(Sprintf("write %s", path_.c_str()), written.error());
  return {};
}

Result<flock::Lock> CredStore::LockExchange(const Context& ctx) const {
  return flock::Acquire(ctx, path_.string() + ".lock", std::chrono::seconds(15));
}

Result<CredStore> NewCredStore() {
  HK_TRY_ASSIGN(auto dir, runtime::DataDir());
  HK_TRY(MakeDataDir(dir));
  return CredStore(dir / RefreshTokenFileName());
}

Result<LocalIdentity> InitLocal() {
  HK_TRY_ASSIGN(auto id, LoadOrCreateInstallationID());
  HK_TRY_ASSIGN(auto creds, NewCredStore());
  HK_TRY_ASSIGN(auto token, creds.LoadRefresh());
  if (token.empty()) return Fail(std::string(kNotRegistered) + ";请在 GUI 登录后注册设备");
  runtime::RegisterSecret(token);
  return LocalIdentity{std::move(id), std::move(creds)};
}

bool IsRefreshDead(const Error& err) {
  const httpx::APIError* api = httpx::AsAPIError(err);
  // An error that holds no APIError counts as temporary.
  return api != nullptr && (api->IsDeviceAuthExpired() || api->IsDeviceCredInvalid());
}

}  // namespace hivekit::daemon::device
