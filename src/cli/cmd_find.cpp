/*
 * Returns what NotBuiltYet gives for "find", whatever words follow the command.
 */
#include "cli/commands.hpp"

namespace hivekit::cli {

model::CommandResult RunFind(const Context&, const std::vector<std::string>&,
                             const model::GlobalOptions&) {
  return NotBuiltYet("find");
}

}  // namespace hivekit::cli
