#include "cli/commands/commands.hpp"

namespace hivekit::cli {

model::CommandResult RunDaemonStatus(const Context&, const std::vector<std::string>&,
                                     const model::GlobalOptions&) {
  return NotBuiltYet("daemon status");
}

}  // namespace hivekit::cli
