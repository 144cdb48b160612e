#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "platform/file.hpp"
#include "platform/filelock.hpp"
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

Result<LockFile> LockFile::Open(const std::filesystem::path& path) {
  HK_TRY_ASSIGN(auto fd, OpenFile(path, kOpenReadWrite | kOpenCreate, 0600));
  return LockFile(std::move(fd));
}

Result<bool> LockFile::TryLock() {
  int err = SetLock(fd_.get(), F_WRLCK);
  if (err == 0) return true;
  if (err == EAGAIN || err == EACCES) return false;
  return Fail(SysError(err));
}

Status LockFile::Unlock() {
  if (int err = SetLock(fd_.get(), F_UNLCK); err != 0) return Fail(SysError(err));
  return {};
}

Status LockFile::Close() { return fd_.Close(); }

}  // namespace hivekit::platform
