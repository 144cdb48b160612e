#include "cli/commands/commands.hpp"

namespace hivekit::cli {

model::CommandResult RunDaemonInstall(const Context&, const std::vector<std::string>&,
                                      const model::GlobalOptions&) {
  return NotBuiltYet("daemon install");
}

}  // namespace hivekit::cli
