/*
 * Opens a file so that the kernel moves to its end before each write, repeating the open while
 * signals interrupt it.
 */
#include <fcntl.h>

#include <cerrno>

#include "platform/appendfile.hpp"
#include "platform/syserror.hpp"

namespace hivekit::platform {

Result<Fd> OpenAppend(const std::filesystem::path& path, bool truncate, unsigned mode) {
  // O_NOFOLLOW covers only the last path component; links among the parent folders are still
  // followed.
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
  if (truncate) flags |= O_TRUNC;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(SysError(errno));
  return Fd(fd);
}

}  // namespace hivekit::platform
