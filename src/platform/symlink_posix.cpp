/*
 * Makes links through symlink(2) using one shared, stateless object, and sorts the errno inside an
 * error into links being unavailable here or a fault of one path.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/symlink.hpp"
#include "platform/syserror.hpp"

namespace hivekit::platform {

namespace {

class SystemLinkMaker final : public LinkMaker {
 public:
  Status MakeSymlink(const std::filesystem::path& target,
                     const std::filesystem::path& link) const override {
    if (::symlink(target.c_str(), link.c_str()) != 0) return Fail(SysError(errno));
    return {};
  }
};

}  // namespace

const LinkMaker& SystemLinks() {
  static const SystemLinkMaker links;
  return links;
}

bool SymlinkUnsupported(const Error& err) {
  // An error without a SysErrno payload gives 0 and so lands in the default.
  switch (ErrnoOf(err)) {
    case EPERM:
    case EROFS:
    case ENOTSUP:
      return true;
    default:
      return false;
  }
}

}  // namespace hivekit::platform
