#include <unistd.h>

#include <cerrno>

#include "platform/fd.hpp"
#include "platform/syserror.hpp"

namespace hivekit::platform {

void Fd::reset(int fd) {
  // Linux releases the descriptor even when close fails; never retry it.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status Fd::Close() {
  if (fd_ < 0) return {};
  if (::close(std::exchange(fd_, -1)) != 0) return Fail(SysError(errno));
  return {};
}

}  // namespace hivekit::platform
