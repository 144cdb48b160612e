#include "cli/commands/commands.hpp"

namespace hivekit::cli {

model::CommandResult RunDaemonRestart(const Context&, const std::vector<std::string>&,
                                      const model::GlobalOptions&) {
  return NotBuiltYet("daemon restart");
}

}  // namespace hivekit::cli
