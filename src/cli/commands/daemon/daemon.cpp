// The daemon group: its command node; each subcommand lives in a file beside
// this one.
#include "cli/commands/commands.hpp"
#include "cli/commands/daemon/service_commands.hpp"

namespace hivekit::cli {

namespace {

// Adapts a handler that also needs the build values to the common three-argument Handler. The
// lambda captures build by value, because the returned handler may be called after the caller's
// reference has gone.
Handler WithBuild(model::CommandResult (*run)(const Context&, const std::vector<std::string>&,
                                              const model::GlobalOptions&, const BuildIdentity&),
                  const BuildIdentity& build) {
  return [run, build](const Context& ctx, const std::vector<std::string>& args,
                      const model::GlobalOptions& opts) { return run(ctx, args, opts, build); };
}

Command Leaf(std::string name, std::string desc, Handler run,
             std::span<const Option> options = {}) {
  return Command{std::move(name), std::move(desc), std::move(run), {}, options};
}

// --home and --user-sid are written by the program itself when it starts an
// elevated copy of itself: that copy runs with root's environment and must
// still act for the user who asked. The handlers and the service manager read
// them with OptionArg, the daemon packages' one reader of these words.
constexpr Option kRunOptions[] = {
    {"--home", "<path>", "daemon 所服务用户的主目录(以其他账户运行时由服务传入)"},
    {"--managed-service", "<level>", "由常驻服务启动时的级别(user|system;其他值忽略)"},
    {"--user-sid", "<sid>", "允许连接本地 IPC 管道的用户"},
};

constexpr Option kRegisterOptions[] = {
    {"--token-file", "<path>", "从文件读取 refresh token(不传则从终端隐藏输入或标准输入读取)"},
};

constexpr Option kRestartIfOutdatedOptions[] = {
    {"--non-interactive", "", "不请求管理员授权;需提权时只记录待重启"},
    {"--home", "<path>", "所服务用户的主目录(提权执行时内部传入)"},
};

}  // namespace

Command DaemonCommand(const BuildIdentity& build) {
  std::vector<Command> subs{
      Leaf("run", "前台运行订阅主循环(阻塞至退出)", WithBuild(RunDaemonRun, build), kRunOptions),
      Leaf("status", "查看 daemon 运行态", RunDaemonStatus),
      Leaf("restart-if-outdated", "仅在运行中的 daemon 版本过旧时安全重启",
           WithBuild(RunDaemonRestartIfOutdated, build), kRestartIfOutdatedOptions),
  };
  for (const ServiceCommand& command : ServiceCommands()) {
    Handler run = [&command](const Context& ctx, const std::vector<std::string>& args,
                             const model::GlobalOptions&) {
      return RunServiceSubcommand(ctx, args, command, daemon::service::SystemHost());
    };
    subs.push_back(Leaf(command.Name, command.Description, std::move(run), command.Options));
  }
  // After the eight the daemon group has always had, so their order stays.
  subs.push_back(Leaf("register", "登记组织为本设备签发的 refresh token(无需 GUI 注册设备)",
                      RunDaemonRegister, kRegisterOptions));
  return Command{
      "daemon", "设备订阅常驻服务(SSE 订阅 / 自动同步安装)", nullptr, std::move(subs), {}};
}

}  // namespace hivekit::cli
