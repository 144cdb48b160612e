#include "cli/commands/commands.hpp"

namespace hivekit::cli {

model::CommandResult RunDaemonStart(const Context&, const std::vector<std::string>&,
                                    const model::GlobalOptions&) {
  return NotBuiltYet("daemon start");
}

}  // namespace hivekit::cli
