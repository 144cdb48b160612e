// daemon stop
#include "cli/commands/daemon/service_commands.hpp"

namespace hivekit::cli {

// Runs against the real system host; the shared helper takes the host as a parameter, so only this
// wrapper ties stop to it.
model::CommandResult RunDaemonStop(const Context& ctx, const std::vector<std::string>& args,
                                   const model::GlobalOptions&) {
  return RunServiceSubcommand(ctx, args, "stop", &daemon::service::Manager::Stop, "已停止",
                              daemon::service::SystemHost());
}

}  // namespace hivekit::cli
