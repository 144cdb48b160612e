/*
 * Passes "disable" to NotBuiltYet and returns that result; no setting is touched.
 */
#include "cli/commands.hpp"

namespace hivekit::cli {

model::CommandResult RunDisable(const Context&, const std::vector<std::string>&,
                                const model::GlobalOptions&) {
  return NotBuiltYet("disable");
}

}  // namespace hivekit::cli
