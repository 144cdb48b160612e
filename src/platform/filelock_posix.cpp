#include "platform/filelock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/syserror.hpp"

namespace hivekit::platform {

namespace {

// Open-file-description locks (F_OFD_*) belong to the open file, so they exclude
// other threads of this process too; classic F_SETLK locks would not. l_pid must be 0.
int SetLock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  int rc;
  do {
    rc = fcntl(fd, F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace

LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() { (void)Close(); }

Result<LockFile> LockFile::Open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(SysError(errno));
  return LockFile(fd);
}

Result<bool> LockFile::TryLock() {
  int err = SetLock(fd_, F_WRLCK);
  if (err == 0) return true;
  if (err == EAGAIN || err == EACCES) return false;
  return Fail(SysError(err));
}

Status LockFile::Unlock() {
  if (int err = SetLock(fd_, F_UNLCK); err != 0) return Fail(SysError(err));
  return {};
}

Status LockFile::Close() {
  if (fd_ < 0) return {};
  // Never retry close: on Linux the descriptor is gone even when it reports EINTR.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return Fail(SysError(errno));
  return {};
}

}  // namespace hivekit::platform
