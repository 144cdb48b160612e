/*
 * Passes "add" to NotBuiltYet and returns that result, ignoring its arguments.
 */
#include "cli/commands.hpp"

namespace hivekit::cli {

model::CommandResult RunAdd(const Context&, const std::vector<std::string>&,
                            const model::GlobalOptions&) {
  return NotBuiltYet("add");
}

}  // namespace hivekit::cli
