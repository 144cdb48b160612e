// daemon restart
#include "cli/commands/daemon/service_commands.hpp"

namespace hivekit::cli {

// Supplies only what differs between the service verbs; a failure reads "daemon restart 失败: "
// followed by the error, and the success text is used otherwise.
model::CommandResult RunDaemonRestart(const Context& ctx, const std::vector<std::string>& args,
                                      const model::GlobalOptions&) {
  return RunServiceSubcommand(ctx, args, "restart", &daemon::service::Manager::Restart, "已重启",
                              daemon::service::SystemHost());
}

}  // namespace hivekit::cli
