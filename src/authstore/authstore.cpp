#include "authstore/authstore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "authstore/internal.hpp"
#include "base/strings.hpp"
#include "fsx/fsx.hpp"
#include "platform/home.hpp"
#include "platform/syserror.hpp"

namespace hivekit::authstore {

namespace fs = std::filesystem;

namespace {

fs::path Resolve(const fs::path& path) { return path.empty() ? ActiveAuthFile() : path; }

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Error WriteError(const fs::path& file, const Error& cause) {
  return StoreError(Sprintf("写 %s 失败: %s", file.c_str(), cause.message().c_str()));
}

}  // namespace

std::int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool IsTokenExpired(const LarkLoginUser& user, std::int64_t now_ms) {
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
  fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  // Only folders made here get 0700; an existing home folder is not ours to change.
  if (auto made = fsx::MkdirAll(dir, 0700); !made)
    return Fail(
        StoreError(Sprintf("建目录 %s 失败: %s", dir.c_str(), made.error().message().c_str())));

  auto content = EncryptJSON(user);
  if (!content) return std::unexpected(content.error());

  // Named by process id so that concurrent saves never share a temporary file;
  // the last rename wins. O_NOFOLLOW: a link planted under that name is refused.
  fs::path temp = file;
  temp += ".tmp" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(WriteError(file, platform::PathError("open", temp, errno)));
  auto discard = [&](const Error& cause) {
    ::unlink(temp.c_str());
    return Fail(WriteError(file, cause));
  };
  // A stale temporary file of an earlier process with this id keeps its mode
  // through O_TRUNC; the login must never be readable by others.
  int err = ::fchmod(fd, 0600) != 0 ? errno : WriteAll(fd, *content);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    return discard(platform::PathError("write", temp, err));
  }
  if (::close(fd) != 0) return discard(platform::PathError("close", temp, errno));
  if (::rename(temp.c_str(), file.c_str()) != 0)
    return discard(
        platform::SysError(errno).Wrap(Sprintf("rename %s %s", temp.c_str(), file.c_str())));
  return {};
}

Result<std::optional<LarkLoginUser>> LoadStored(const fs::path& path) {
  fs::path file = Resolve(path);
  auto text = fsx::ReadFile(file);
  if (!text) {
    if (platform::ErrnoOf(text.error()) == ENOENT) return std::nullopt;
    return Fail(
        StoreError(Sprintf("读 %s 失败: %s", file.c_str(), text.error().message().c_str())));
  }
  auto user = DecryptJSON(*text);
  if (!user) return std::unexpected(user.error());
  return std::optional<LarkLoginUser>(std::move(*user));
}

Result<std::optional<LarkLoginUser>> Load(const fs::path& path) {
  auto user = LoadStored(path);
  if (!user || !*user) return user;
  if ((*user)->Token.empty() || IsTokenExpired(**user)) return std::nullopt;
  return user;
}

Result<bool> Clear(const fs::path& path) {
  fs::path file = Resolve(path);
  if (::unlink(file.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(StoreError(
      Sprintf("删除 %s 失败: %s", file.c_str(), platform::SysError(errno).message().c_str())));
}

}  // namespace hivekit::authstore
