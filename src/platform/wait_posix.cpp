/*
 * Waits in poll() on the caller's descriptor and, for a cancellable context, on an eventfd that
 * its cancel callback writes to. Each wake-up that isn't the descriptor's own leads back to the
 * top of the loop, where context and deadline are checked again.
 */
#include "platform/wait_posix.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "platform/fd.hpp"
#include "platform/syserror.hpp"

namespace hivekit::platform::internal {

Status WaitReady(int fd, short events, const Context& ctx,
                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Cancellation arrives on another thread; it wakes the poll through an eventfd.
  Fd wake;
  // Declared after `wake`, so it is destroyed first, while the eventfd is still open.
  Context::Callback on_cancel;
  if (ctx.Cancellable()) {
    int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) return Fail(SysError(errno));
    wake = Fd(efd);
    on_cancel = ctx.OnCancel([efd] {
      std::uint64_t one = 1;
      (void)!::write(efd, &one, sizeof one);
    });
  }
  auto ctx_deadline = ctx.Deadline();
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    auto now = std::chrono::steady_clock::now();
    if (deadline && now >= *deadline) return Fail("i/o timeout");
    int timeout = -1;
    for (const auto& d : {deadline, ctx_deadline}) {
      if (!d) continue;
      // Rounded up: 0.4 ms left gives 1, whereas 0 would make poll return at once and the loop
      // spin until the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - now).count();
      left = std::clamp<decltype(left)>(left, 0, INT_MAX);
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
    }
    pollfd p[2] = {{fd, events, 0}, {wake.get(), POLLIN, 0}};
    int rc = ::poll(p, wake.valid() ? 2 : 1, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError(errno));
    }
    if (p[0].revents != 0) return {};
  }
}

}  // namespace hivekit::platform::internal
