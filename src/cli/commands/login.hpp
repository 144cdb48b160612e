// Logging in: the interactive browser login of the login command, and the
// re-login Execute runs once when a command fails for want of a valid login.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "authstore/authstore.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "model/result.hpp"

namespace hivekit::cli {

struct LoginOutcome {
  authstore::LarkLoginUser User;
  bool Reused = false;  // an existing valid login was kept; nothing was asked
};

// The login flow: a valid stored login is kept as it is; otherwise the user
// authorises in the browser and the new login is stored. Fails at once when
// the options forbid interaction.
Result<LoginOutcome> DoLogin(const Context& ctx, const model::GlobalOptions& opts);

// The automatic login of Execute: a fresh browser login that never offers the
// stored login the server has just refused. The stored login is replaced only
// once the new one has been saved; a failed attempt leaves it untouched.
Status ReLogin(const Context& ctx, const model::GlobalOptions& opts);

namespace internal {
struct LoginSettings {
  bool ReuseExisting = true;  // keep a valid stored login instead of asking
  std::chrono::milliseconds PollInterval{2000};
  std::chrono::milliseconds Limit{5 * 60 * 1000};  // from the first poll
  // Opens the login page; empty: the user's browser.
  std::function<Status(std::string_view url)> OpenBrowser;
};
// The login flow with its timings and browser replaceable (tests).
Result<LoginOutcome> RunLoginFlow(const Context& ctx, const model::GlobalOptions& opts,
                                  const LoginSettings& settings);
// A duration the way the program's messages write one: "5m0s", "1.5s", "300ms".
std::string FormatDuration(std::chrono::milliseconds d);
}  // namespace internal

}  // namespace hivekit::cli
