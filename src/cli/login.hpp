// Logging in: the interactive browser login of the login command, and the
// re-login Execute runs once when a command fails for want of a valid login.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "model/result.hpp"

namespace hivekit::cli {

struct LoginOutcome {
  bool Reused = false;  // an existing valid login was kept; nothing was asked
};

// The login flow; on success the stored login holds the new (or reused) login.
Result<LoginOutcome> DoLogin(const Context& ctx, const model::GlobalOptions& opts);

// The automatic login of Execute: replaces the stored login, which the server
// has just refused, with a fresh one.
Status ReLogin(const Context& ctx, const model::GlobalOptions& opts);

}  // namespace hivekit::cli
