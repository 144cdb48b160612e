/*
 * Answers logout with the shared NotBuiltYet result; context, arguments and options are all
 * ignored.
 */
#include "cli/commands.hpp"

namespace hivekit::cli {

model::CommandResult RunLogout(const Context&, const std::vector<std::string>&,
                               const model::GlobalOptions&) {
  return NotBuiltYet("logout");
}

}  // namespace hivekit::cli
