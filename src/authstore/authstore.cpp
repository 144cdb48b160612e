/*
 * Finds, writes, reads and removes the stored login record, leaving its encoding to EncryptJSON
 * and DecryptJSON. An empty path is resolved to the active file inside each operation, and Load
 * only filters what LoadStored returns. File errors are wrapped with the path and the cause.
 */
#include "authstore/authstore.hpp"

#include <cerrno>
#include <chrono>
#include <string>

#include "authstore/internal.hpp"
#include "base/strings.hpp"
#include "fsx/fsx.hpp"
#include "platform/file.hpp"
#include "platform/home.hpp"
#include "platform/syserror.hpp"

namespace hivekit::authstore {

namespace fs = std::filesystem;

namespace {

fs::path Resolve(const fs::path& path) { return path.empty() ? ActiveAuthFile() : path; }

Error WriteError(const fs::path& file, const Error& cause) {
  return StoreError(Sprintf("写 %s 失败: %s", file.c_str(), cause.message().c_str()));
}

}  // namespace

std::int64_t NowMillis() {
  using namespace std::chrono;
  // Token expiry is compared with this value, so it has to be wall-clock time; a steady clock has
  // no fixed epoch.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool IsTokenExpired(const LarkLoginUser& user, std::int64_t now_ms) {
  // With an expiry of 1000 the token still holds at 999 and is expired at 1000.
  return user.TokenExpireTimestamp != 0 && now_ms >= user.TokenExpireTimestamp;
}

bool IsValid(const LarkLoginUser& user, std::int64_t now_ms) {
  return !user.Token.empty() && !user.UserID.empty() && !IsTokenExpired(user, now_ms);
}

fs::path ActiveAuthFile() {
  auto home = platform::HomeDir();
  fs::path base = home ? *home : fs::path(".");
  if (EnvTruthy(Getenv("MAV_CLI_TEST"))) return base / ".mav_cli" / "test_auth_info";
  return base / ".mav_auth_info";
}

Status Save(const LarkLoginUser& user, const fs::path& path) {
  fs::path file = Resolve(path);
  // A bare file name has an empty parent; "." names the same folder.
  fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  // Only folders made here get 0700; an existing home folder is not ours to change.
  if (auto made = fsx::MkdirAll(dir, 0700); !made)
    return Fail(
        StoreError(Sprintf("建目录 %s 失败: %s", dir.c_str(), made.error().message().c_str())));

  // Encoding comes before the write, so a bad key leaves the stored login untouched.
  HK_TRY_ASSIGN(auto content, EncryptJSON(user));

  // Written whole through a temporary file of this process and renamed into
  // place (the last rename wins), owner-only; a link planted at the file's
  // name is replaced, never written through.
  if (auto written = fsx::AtomicWritePrivate(file, content); !written)
    return Fail(WriteError(file, written.error()));
  return {};
}

Result<std::optional<LarkLoginUser>> LoadStored(const fs::path& path) {
  fs::path file = Resolve(path);
  auto text = fsx::ReadPrivateFileIfExists(file);
  if (!text)
    return Fail(
        StoreError(Sprintf("读 %s 失败: %s", file.c_str(), text.error().message().c_str())));
  // Only a missing file ends here. An empty one goes on to DecryptJSON, which rejects it as an
  // error.
  if (!*text) return std::nullopt;
  HK_TRY_ASSIGN(auto user, DecryptJSON(**text));
  return std::optional<LarkLoginUser>(std::move(user));
}

Result<std::optional<LarkLoginUser>> Load(const fs::path& path) {
  auto user = LoadStored(path);
  if (!user || !*user) return user;
  // Looser than IsValid: a record without a user id still passes. The expired file stays on disk
  // until Clear or the next Save.
  if ((*user)->Token.empty() || IsTokenExpired(**user)) return std::nullopt;
  return user;
}

Result<bool> Clear(const fs::path& path) {
  fs::path file = Resolve(path);
  auto removed = platform::RemoveFile(file);
  if (removed) return true;
  // Removing first and reading the error afterwards needs no existence check, so a file that
  // vanishes meanwhile simply counts as missing.
  if (platform::ErrnoOf(removed.error()) == ENOENT) return false;
  return Fail(
      StoreError(Sprintf("删除 %s 失败: %s", file.c_str(), removed.error().message().c_str())));
}

}  // namespace hivekit::authstore
