/*
 * Answers init with the shared NotBuiltYet result; context, arguments and options are all ignored.
 */
#include "cli/commands.hpp"

namespace hivekit::cli {

model::CommandResult RunInit(const Context&, const std::vector<std::string>&,
                             const model::GlobalOptions&) {
  return NotBuiltYet("init");
}

}  // namespace hivekit::cli
