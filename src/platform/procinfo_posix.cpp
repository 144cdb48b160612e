/*
 * Both answers come from /proc and a null signal and hold only for the moment of the call, since
 * the system may give the id to another process once this one has ended.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "platform/procinfo.hpp"
#include "platform/self.hpp"
#include "platform/syserror.hpp"

namespace hivekit::platform {

namespace {

// The state letter of /proc/<pid>/stat: the field after the command name,
// which is in parentheses and may itself hold blanks and parentheses.
char StateLetter(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  // In "7 (a) b) S 1" the last ")" is at index 7, so the letter is at 9. An unreadable file gives
  // '?', which ProcessRunning counts as running.
  if (close == std::string::npos || close + 2 >= text.size()) return '?';
  return text[close + 2];
}

}  // namespace

bool ProcessRunning(long pid) {
  if (pid <= 0) return false;
  // Signal 0 only probes; EPERM proves that the process exists.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  char state = StateLetter(pid);
  return state != 'Z' && state != 'X';
}

Result<std::filesystem::path> ProcessImagePath(long pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(PathError("readlink", link, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return std::filesystem::path(internal::StripDeletedMarker(std::move(buf)));
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace hivekit::platform
