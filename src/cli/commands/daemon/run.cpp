#include "cli/commands/commands.hpp"

namespace hivekit::cli {

model::CommandResult RunDaemonRun(const Context&, const std::vector<std::string>&,
                                  const model::GlobalOptions&) {
  return NotBuiltYet("daemon run");
}

}  // namespace hivekit::cli
