// daemon uninstall
#include "cli/commands/daemon/service_commands.hpp"

namespace hivekit::cli {

// Shares argument handling and error wording with the other verbs, so --system and --home mean the
// same here as they do for install.
model::CommandResult RunDaemonUninstall(const Context& ctx, const std::vector<std::string>& args,
                                        const model::GlobalOptions&) {
  return RunServiceSubcommand(ctx, args, "uninstall", &daemon::service::Manager::Uninstall,
                              "已卸载常驻服务", daemon::service::SystemHost());
}

}  // namespace hivekit::cli
