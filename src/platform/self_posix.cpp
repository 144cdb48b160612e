/*
 * Asks the kernel which file this process runs and cleans the text through a helper that
 * ProcessImagePath uses too.
 */
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/self.hpp"
#include "platform/syserror.hpp"

namespace hivekit::platform {

namespace internal {
std::string StripDeletedMarker(std::string link_text) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (link_text.ends_with(kDeleted)) link_text.resize(link_text.size() - kDeleted.size());
  return link_text;
}
}  // namespace internal

Result<std::filesystem::path> ExecutablePath() {
  constexpr const char* kSelf = "/proc/self/exe";
  // readlink does not say when the buffer was too small; grow until it fits.
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlink(kSelf, buf.data(), buf.size());
    if (n < 0) return std::unexpected(PathError("readlink", kSelf, errno));
    // A result that fills the buffer may have been cut, so only a shorter one is accepted: 256
    // bytes returned into 256 lead to another try with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return std::filesystem::path(internal::StripDeletedMarker(std::move(buf)));
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace hivekit::platform
