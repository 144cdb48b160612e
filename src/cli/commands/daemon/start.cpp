// daemon start
#include "cli/commands/daemon/service_commands.hpp"

namespace hivekit::cli {

// Selects the operation by member pointer; the user or system level is not decided here but taken
// from the arguments by RunServiceSubcommand.
model::CommandResult RunDaemonStart(const Context& ctx, const std::vector<std::string>& args,
                                    const model::GlobalOptions&) {
  return RunServiceSubcommand(ctx, args, "start", &daemon::service::Manager::Start, "已启动",
                              daemon::service::SystemHost());
}

}  // namespace hivekit::cli
