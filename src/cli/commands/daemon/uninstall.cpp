#include "cli/commands/commands.hpp"

namespace hivekit::cli {

model::CommandResult RunDaemonUninstall(const Context&, const std::vector<std::string>&,
                                        const model::GlobalOptions&) {
  return NotBuiltYet("daemon uninstall");
}

}  // namespace hivekit::cli
