// Telling the service manager (systemd) how a service started under it is
// doing: the datagram socket it names in $NOTIFY_SOCKET.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace hivekit::platform {

// Whether this process was started by the service manager as a service that
// reports its readiness: both $NOTIFY_SOCKET and $INVOCATION_ID are set.
bool StartedByServiceManager();

// Sends `state` ("READY=1", "STOPPING=1", "STATUS=...") to $NOTIFY_SOCKET (a
// path, or "@name" in the abstract namespace). Without $NOTIFY_SOCKET there is
// nobody to tell and nothing is sent. Error: "notify <socket>: <reason>".
Status NotifyServiceManager(std::string_view state);

}  // namespace hivekit::platform
