// The subcommands that run one operation on the background service.
#include <algorithm>

#include "base/strings.hpp"
#include "cli/commands/daemon/service_commands.hpp"
#include "daemon/ipc/ipc.hpp"
#include "platform/process.hpp"

namespace hivekit::cli {

namespace {

using daemon::service::Manager;

constexpr Option kInstallOptions[] = {
    {"--system", "", "安装系统级常驻服务(需管理员;默认用户级)"},
    {"--home", "<path>", "所服务用户的主目录(提权执行时内部传入)"},
    {"--user-sid", "<sid>", "允许连接本地 IPC 管道的用户(提权执行时内部传入)"},
};

// The elevated copy of a start, stop, restart or uninstall is told the user
// too; it is no option for a person to give, so help does not show it.
constexpr Option kServiceOptions[] = {
    {"--system", "", "作用于系统级常驻服务(需管理员;默认用户级)"},
    {"--home", "<path>", "所服务用户的主目录(提权执行时内部传入)"},
    {"--user-sid", "<sid>", ""},
};

constexpr ServiceCommand kServiceCommands[] = {
    {"install", "安装并启动常驻服务(默认用户级;加 --system 装系统级,需管理员)", kInstallOptions,
     &Manager::Install, "已安装并启动常驻服务"},
    {"start", "启动常驻服务(默认用户级;加 --system 作用于系统级)", kServiceOptions, &Manager::Start,
     "已启动"},
    {"stop", "停止常驻服务但保留安装(默认用户级;加 --system 作用于系统级)", kServiceOptions,
     &Manager::Stop, "已停止"},
    {"restart", "重启常驻服务(默认用户级;加 --system 作用于系统级)", kServiceOptions,
     &Manager::Restart, "已重启"},
    {"uninstall", "停止并卸载常驻服务(默认用户级;加 --system 卸载系统级)", kServiceOptions,
     &Manager::Uninstall, "已卸载常驻服务"},
};

}  // namespace

std::span<const ServiceCommand> ServiceCommands() { return kServiceCommands; }

std::string ServiceLevelArg(const std::vector<std::string>& args) {
  bool system = std::ranges::any_of(args, [](const std::string& a) { return a == "--system"; });
  return system ? daemon::service::kLevelSystem : daemon::service::kLevelUser;
}

model::CommandResult RunServiceSubcommand(const Context& ctx, const std::vector<std::string>& args,
                                          const ServiceCommand& command,
                                          daemon::service::Host& host) {
  // The elevated child was started with root's environment: whose daemon it
  // acts for (its socket, its autostart entry) comes from --home.
  if (host.Getenv(daemon::service::kElevatedEnv) == "1") {
    if (auto home = OptionArg(args, "--home")) {
      platform::SetEnv("HOME", home->c_str());
      platform::SetEnv("USERPROFILE", home->c_str());
    }
  }
  Manager manager(host, args);
  if (auto done = (manager.*command.Op)(ctx, ServiceLevelArg(args)); !done)
    return model::CommandResult::Failure(
        Sprintf("daemon %s 失败: %s", command.Name, done.error().message().c_str()));
  return model::CommandResult::Ok(command.Success);
}

}  // namespace hivekit::cli
