/*
 * Adds a second name to a file through link, which never replaces an existing name, so only one of
 * several racing callers succeeds.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/hardlink.hpp"
#include "platform/syserror.hpp"

namespace hivekit::platform {

Status LinkNew(const std::filesystem::path& existing, const std::filesystem::path& name) {
  if (::link(existing.c_str(), name.c_str()) != 0) return Fail(SysError(errno));
  return {};
}

}  // namespace hivekit::platform
