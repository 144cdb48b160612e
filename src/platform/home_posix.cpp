/*
 * Finds the home directory from $HOME, falling back to the password database, whose entry's
 * strings live in a caller-supplied buffer.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/strings.hpp"
#include "platform/home.hpp"

namespace hivekit::platform {

Result<std::filesystem::path> HomeDir() {
  if (std::string home = Getenv("HOME"); !home.empty()) return std::filesystem::path(home);

  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit. 16384 bytes can double six times to 1048576, after which
    // ERANGE ends in the error below.
    if (rc == ERANGE && buf.size() < (size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && found && found->pw_dir && found->pw_dir[0] != '\0')
      return std::filesystem::path(found->pw_dir);
    return Fail("$HOME is not defined");
  }
}

}  // namespace hivekit::platform
