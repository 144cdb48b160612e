// daemon run: the daemon in this process, in the foreground until SIGINT or
// SIGTERM, or under the service manager until it stops the service.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.hpp"
#include "cli/commands/daemon/service_commands.hpp"
#include "daemon/daemon.hpp"
#include "daemon/ipc/ipc.hpp"
#include "daemon/service/service.hpp"
#include "model/model.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/spawn.hpp"
#include "workflow/registry_add.hpp"
#include "workflow/remove.hpp"

namespace hivekit::cli {

std::string ManagedServiceArg(const std::vector<std::string>& args) {
  auto level = OptionArg(args, "--managed-service");
  return level && (*level == "user" || *level == "system") ? *level : std::string();
}

model::CommandResult RunDaemonRun(const Context& ctx, const std::vector<std::string>& args,
                                  const model::GlobalOptions& opts, const BuildIdentity& build) {
  // Everything home-relative (state, endpoint, locks) must belong to the user
  // the daemon works for, even when another account runs it.
  if (auto home = OptionArg(args, "--home")) {
    platform::SetEnv("HOME", home->c_str());
    platform::SetEnv("USERPROFILE", home->c_str());
  }
  // This process lives on: the update check its start handed off, and any
  // program it starts detached later, must not stay behind as zombies.
  platform::KeepReapingDetached();
  daemon::Options options;
  options.Version = build.Version;
  options.Build = build.Build;
  options.Artifact = build.Artifact;
  options.Verbose = opts.Verbose;
  options.ServiceLevel = ManagedServiceArg(args);
  options.TargetUid = daemon::ipc::UserUidArg(args);
  // The daemon always works in the user scope, and nobody is there to answer
  // a question: both run without asking.
  options.Install = [](const Context& c, std::string_view name, std::string_view version,
                       std::string_view token) {
    return workflow::InstallResourceViaDevice(c, name, version, token, model::kScopeUser);
  };
  options.Remove = [](const Context& c, std::string_view name) {
    return workflow::RemoveResource(c, name, model::kScopeUser);
  };

  if (daemon::service::StartedAsService()) {
    options.IsService = true;
    if (options.ServiceLevel.empty()) options.ServiceLevel = "system";
    Status served = daemon::service::RunServiceHandler(
        [&options](const Context& c) { return daemon::RunDaemon(c, options); });
    if (!served) return model::CommandResult::Failure(served.error().message());
    return model::CommandResult::Ok("daemon 服务已退出");
  }

  auto [run_ctx, cancel] = ctx.WithCancel();
  auto watcher = platform::SignalWatcher::Start([cancel = cancel](int) { cancel.Cancel(); });
  if (!watcher) return model::CommandResult::Failure(watcher.error().message());
  Status ran = daemon::RunDaemon(run_ctx, options);
  if (!ran) return model::CommandResult::Failure(ran.error().message());
  return model::CommandResult::Ok("daemon 已退出");
}

}  // namespace hivekit::cli
