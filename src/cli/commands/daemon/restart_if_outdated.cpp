#include "cli/commands/commands.hpp"

namespace hivekit::cli {

model::CommandResult RunDaemonRestartIfOutdated(const Context&, const std::vector<std::string>&,
                                                const model::GlobalOptions&) {
  return NotBuiltYet("daemon restart-if-outdated");
}

}  // namespace hivekit::cli
