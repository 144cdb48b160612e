/*
 * Passes "enable" to NotBuiltYet; the plugin store is not called here.
 */
#include "cli/commands.hpp"

namespace hivekit::cli {

model::CommandResult RunEnable(const Context&, const std::vector<std::string>&,
                               const model::GlobalOptions&) {
  return NotBuiltYet("enable");
}

}  // namespace hivekit::cli
