/*
 * Passes an error from DoLogin on to the user as the failure message of the login command.
 */
#include "cli/commands.hpp"
#include "cli/login.hpp"

namespace hivekit::cli {

// Returns the same error for every call, without using its arguments.
Result<LoginOutcome> DoLogin(const Context&, const model::GlobalOptions&) {
  return Fail("命令 login 尚未在此版本中实现");
}

model::CommandResult RunLogin(const Context& ctx, const std::vector<std::string>&,
                              const model::GlobalOptions& opts) {
  auto outcome = DoLogin(ctx, opts);
  if (!outcome) return model::CommandResult::Failure(outcome.error().message());
  return NotBuiltYet("login");
}

}  // namespace hivekit::cli
