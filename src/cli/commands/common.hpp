// The scope lock as the commands that change a lock file take it: a held lock,
// or the failure result the command returns as it is.
#pragma once

#include <expected>
#include <string_view>

#include "base/context.hpp"
#include "flock/flock.hpp"
#include "model/result.hpp"

namespace hivekit::workflow {

// The held scope lock of `scope`, or a failed CommandResult whose error message
// is the lock error's text. Used by add, remove, disable, enable, updateall and
// the daemon's install entry; the lock is released when the handle goes.
[[nodiscard]] std::expected<flock::Lock, model::CommandResult> AcquireScopeLockOrResult(
    const Context& ctx, std::string_view scope);

}  // namespace hivekit::workflow
