#include "platform/symlink.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/syserror.hpp"

namespace hivekit::platform {

namespace {
std::atomic<int> forced_failure{0};
}  // namespace

Status MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  if (int err = forced_failure.load(); err != 0) return Fail(SysError(err));
  if (::symlink(target.c_str(), link.c_str()) != 0) return Fail(SysError(errno));
  return {};
}

bool SymlinkUnsupported(const Error& err) {
  switch (ErrnoOf(err)) {
    case EPERM:
    case EROFS:
    case ENOTSUP:
      return true;
    default:
      return false;
  }
}

ScopedSymlinkFailure::ScopedSymlinkFailure(int err) { forced_failure.store(err); }
ScopedSymlinkFailure::~ScopedSymlinkFailure() { forced_failure.store(0); }

}  // namespace hivekit::platform
