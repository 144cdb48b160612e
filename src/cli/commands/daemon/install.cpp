// daemon install
#include "cli/commands/daemon/service_commands.hpp"

namespace hivekit::cli {

// Hands over the member function unbound, since RunServiceSubcommand builds the Manager and reads
// the level from the arguments; "install" itself appears only in the failure message.
model::CommandResult RunDaemonInstall(const Context& ctx, const std::vector<std::string>& args,
                                      const model::GlobalOptions&) {
  return RunServiceSubcommand(ctx, args, "install", &daemon::service::Manager::Install,
                              "已安装并启动常驻服务", daemon::service::SystemHost());
}

}  // namespace hivekit::cli
