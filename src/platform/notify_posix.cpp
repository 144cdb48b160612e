/*
 * Reports service state as one datagram to the Unix socket named in the environment, using a new
 * socket for each call that closes on return.
 */
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/strings.hpp"
#include "platform/fd.hpp"
#include "platform/notify.hpp"
#include "platform/syserror.hpp"

namespace hivekit::platform {

bool StartedByServiceManager() {
  return !Getenv("NOTIFY_SOCKET").empty() && !Getenv("INVOCATION_ID").empty();
}

Status NotifyServiceManager(std::string_view state) {
  std::string where = Getenv("NOTIFY_SOCKET");
  if (where.empty()) return {};
  auto failed = [&](int err) { return Fail(SysError(err).Wrap("notify " + where)); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The name must be shorter than sun_path, which leaves at least one zero byte after it in the
  // cleared address.
  if (where.size() >= sizeof addr.sun_path || (where[0] != '/' && where[0] != '@'))
    return failed(EINVAL);
  std::memcpy(addr.sun_path, where.data(), where.size());
  // An abstract name starts with a zero byte in place of the "@".
  if (where[0] == '@') addr.sun_path[0] = '\0';
  // Counts just the name's bytes, because trailing zeros would become part of an abstract name:
  // "@abc" adds 4 to the offset.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size());
  Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return failed(errno);
  ssize_t n;
  while ((n = ::sendto(sock.get(), state.data(), state.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&addr), len)) < 0 &&
         errno == EINTR) {
  }
  if (n < 0) return failed(errno);
  return {};
}

}  // namespace hivekit::platform
