#include "cli/commands/commands.hpp"

namespace hivekit::cli {

model::CommandResult RunDaemonStop(const Context&, const std::vector<std::string>&,
                                   const model::GlobalOptions&) {
  return NotBuiltYet("daemon stop");
}

}  // namespace hivekit::cli
