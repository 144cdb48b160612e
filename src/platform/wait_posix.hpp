// The one wait on a descriptor that cancellation can end, shared by the
// platform's sockets and its reads of typed input.
#pragma once

#include <poll.h>

#include <chrono>
#include <optional>

#include "base/context.hpp"
#include "base/error.hpp"

namespace hivekit::platform::internal {

// Ready for `events` (or hung up: the next call reports why), the context
// ended (its error), or the deadline passed ("i/o timeout"). The wait sleeps in
// the kernel until one of them happens: an idle daemon's listener and
// connections cost nothing while idle.
Status WaitReady(int fd, short events, const Context& ctx,
                 std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace hivekit::platform::internal
