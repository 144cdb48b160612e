/*
 * Passes "__bootstrap", whose leading underscores mark a hidden command, to NotBuiltYet.
 */
#include "cli/commands.hpp"

namespace hivekit::cli {

model::CommandResult RunBootstrap(const Context&, const std::vector<std::string>&,
                                  const model::GlobalOptions&) {
  return NotBuiltYet("__bootstrap");
}

}  // namespace hivekit::cli
