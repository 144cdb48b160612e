// Public files over HTTP: no identity, and only from addresses that cannot be
// tampered with on the way (the release site's manifest and executables).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "httpx/httpx.hpp"

namespace hivekit::httpx {

// https, or plain http to this machine (127.0.0.0/8, localhost, [::1]): the
// only addresses that may receive a token or deliver a program.
bool SecureOrLoopback(std::string_view url);

// GET of the absolute `url` carrying no identity at all. Every request of the
// redirect chain must pass SecureOrLoopback. Any status gives the open reply;
// only a transport failure is an error (an APIError with HTTPStatus 0).
// Without a limit the exchange runs until the context ends.
Result<Response> Fetch(const Context& ctx, std::string_view url, const Headers& headers,
                       std::optional<std::chrono::milliseconds> limit);

}  // namespace hivekit::httpx
