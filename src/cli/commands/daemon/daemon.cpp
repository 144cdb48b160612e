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

// Fills the Command fields in declaration order, with an empty list of subcommands. Completion
// treats a node with a Run handler as a leaf and stops descending there.
Command Leaf(std::string name, std::string desc, Handler run, std::string local_flags = {}) {
  return Command{std::move(name), std::move(desc), std::move(run), {}, std::move(local_flags)};
}

// --home and --user-sid are written by the program itself when it starts an
// elevated copy of itself: that copy runs with root's environment and must
// still act for the user who asked.
constexpr char kRunFlags[] =
    "  --home <path>                 daemon 所服务用户的主目录(以其他账户运行时由服务传入)\n"
    "  --managed-service <level>     由常驻服务启动时的级别(user|system;其他值忽略)\n"
    "  --user-sid <sid>              允许连接本地 IPC 管道的用户\n";

// Completion parses these help texts as well. Keep one option per line and at least two blanks
// before the explanation: "--home <path>" is read as taking a value, "--non-interactive" as a
// plain switch.
constexpr char kRestartIfOutdatedFlags[] =
    "  --non-interactive             不请求管理员授权;需提权时只记录待重启\n"
    "  --home <path>                 所服务用户的主目录(提权执行时内部传入)\n";

// Differs from kServiceFlags by --user-sid, which only install lists among the service commands.
constexpr char kInstallFlags[] =
    "  --system                      安装系统级常驻服务(需管理员;默认用户级)\n"
    "  --home <path>                 所服务用户的主目录(提权执行时内部传入)\n"
    "  --user-sid <sid>              允许连接本地 IPC 管道的用户(提权执行时内部传入)\n";

// Shared by start, stop, restart and uninstall, so an option added here shows up in the help and
// completion of all four.
constexpr char kServiceFlags[] =
    "  --system                      作用于系统级常驻服务(需管理员;默认用户级)\n"
    "  --home <path>                 所服务用户的主目录(提权执行时内部传入)\n";

}  // namespace

// The group has no handler of its own: the null Run makes completion offer the subcommands. Only
// run and restart-if-outdated are wrapped in WithBuild; the others already fit Handler. A leaf
// without a flags text, such as status, offers just the global options.
Command DaemonCommand(const BuildIdentity& build) {
  return Command{
      "daemon",
      "设备订阅常驻服务(SSE 订阅 / 自动同步安装)",
      nullptr,
      {
          Leaf("run", "前台运行订阅主循环(阻塞至退出)", WithBuild(RunDaemonRun, build), kRunFlags),
          Leaf("status", "查看 daemon 运行态", RunDaemonStatus),
          Leaf("restart-if-outdated", "仅在运行中的 daemon 版本过旧时安全重启",
               WithBuild(RunDaemonRestartIfOutdated, build), kRestartIfOutdatedFlags),
          Leaf("install", "安装并启动常驻服务(默认用户级;加 --system 装系统级,需管理员)",
               RunDaemonInstall, kInstallFlags),
          Leaf("start", "启动常驻服务(默认用户级;加 --system 作用于系统级)", RunDaemonStart,
               kServiceFlags),
          Leaf("stop", "停止常驻服务但保留安装(默认用户级;加 --system 作用于系统级)", RunDaemonStop,
               kServiceFlags),
          Leaf("restart", "重启常驻服务(默认用户级;加 --system 作用于系统级)", RunDaemonRestart,
               kServiceFlags),
          Leaf("uninstall", "停止并卸载常驻服务(默认用户级;加 --system 卸载系统级)",
               RunDaemonUninstall, kServiceFlags),
      },
      {}};
}

}  // namespace hivekit::cli
