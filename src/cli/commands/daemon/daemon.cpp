// The daemon group: its command node; each subcommand lives in a file beside
// this one.
#include "cli/commands/commands.hpp"
#include "cli/commands/daemon/service_commands.hpp"

namespace hivekit::cli {

namespace {

Handler WithBuild(model::CommandResult (*run)(const Context&, const std::vector<std::string>&,
                                              const model::GlobalOptions&, const BuildIdentity&),
                  const BuildIdentity& build) {
  return [run, build](const Context& ctx, const std::vector<std::string>& args,
                      const model::GlobalOptions& opts) { return run(ctx, args, opts, build); };
}

Command Leaf(std::string name, std::string desc, Handler run) {
  return Command{std::move(name), std::move(desc), std::move(run), {}, {}};
}

}  // namespace

Command DaemonCommand(const BuildIdentity& build) {
  return Command{
      "daemon",
      "设备订阅常驻服务(SSE 订阅 / 自动同步安装)",
      nullptr,
      {
          Leaf("run", "前台运行订阅主循环(阻塞至退出)", WithBuild(RunDaemonRun, build)),
          Leaf("status", "查看 daemon 运行态", RunDaemonStatus),
          Leaf("restart-if-outdated", "仅在运行中的 daemon 版本过旧时安全重启",
               WithBuild(RunDaemonRestartIfOutdated, build)),
          Leaf("install", "安装并启动常驻服务(默认用户级;加 --system 装系统级,需管理员)",
               RunDaemonInstall),
          Leaf("start", "启动常驻服务(默认用户级;加 --system 作用于系统级)", RunDaemonStart),
          Leaf("stop", "停止常驻服务但保留安装(默认用户级;加 --system 作用于系统级)",
               RunDaemonStop),
          Leaf("restart", "重启常驻服务(默认用户级;加 --system 作用于系统级)", RunDaemonRestart),
          Leaf("uninstall", "停止并卸载常驻服务(默认用户级;加 --system 卸载系统级)",
               RunDaemonUninstall),
      },
      {}};
}

}  // namespace hivekit::cli
