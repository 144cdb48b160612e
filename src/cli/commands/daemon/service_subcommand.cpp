// What the five service subcommands share.
#include <algorithm>

#include "base/strings.hpp"
#include "cli/commands/daemon/service_commands.hpp"
#include "daemon/ipc/ipc.hpp"
#include "platform/process.hpp"

namespace hivekit::cli {

std::string ServiceLevelArg(const std::vector<std::string>& args) {
  bool system = std::ranges::any_of(args, [](const std::string& a) { return a == "--system"; });
  return system ? daemon::service::kLevelSystem : daemon::service::kLevelUser;
}

model::CommandResult RunServiceSubcommand(const Context& ctx, const std::vector<std::string>& args,
                                          std::string_view name, ServiceOperation op,
                                          std::string_view success, daemon::service::Host& host) {
  // The elevated child was started with root's environment: whose daemon it
  // acts for (its socket, its autostart entry) comes from --home.
  if (host.Getenv(daemon::service::kElevatedEnv) == "1") {
    if (auto home = OptionArg(args, "--home")) {
      platform::SetEnv("HOME", home->c_str());
      platform::SetEnv("USERPROFILE", home->c_str());
    }
  }
  daemon::service::Manager manager(host, args);
  if (auto done = (manager.*op)(ctx, ServiceLevelArg(args)); !done)
    return model::CommandResult::Failure(Sprintf("daemon %.*s 失败: %s",
                                                 static_cast<int>(name.size()), name.data(),
                                                 done.error().message().c_str()));
  return model::CommandResult::Ok(std::string(success));
}

}  // namespace hivekit::cli
