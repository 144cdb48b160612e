// daemon restart-if-outdated: what a freshly updated executable runs to move
// a running daemon onto itself.
#include <algorithm>
#include <filesystem>

#include "cli/commands/daemon/service_commands.hpp"
#include "platform/self.hpp"

namespace hivekit::cli {

namespace vs = daemon::versionsync;

// Maps each state to one fixed sentence. A state with no line here falls through to the last
// return and reads as already current, so a new state in versionsync needs its own line.
std::string SyncStateMessage(std::string_view state) {
  if (state == vs::kRestarted) return "daemon 已重启到当前版本";
  if (state == vs::kNotRunning) return "常驻服务当前未运行,已保持停止状态";
  if (state == vs::kNotInstalled) return "常驻服务未安装,无需重启";
  if (state == vs::kUnversioned) return "当前开发构建无稳定版本,已跳过 daemon 版本检查";
  if (state == vs::kNewerDaemon) return "运行中的 daemon 比当前调用者更新,已禁止降级";
  if (state == vs::kCallerOutdated)
    return "当前 App/CLI 低于已排队更新或 IPC 协议不兼容,已禁止覆盖";
  if (state == vs::kRestartRequired) return "daemon 更新需要用户授权或稍后处理";
  if (state == vs::kIdentityConflict) return "daemon 构建身份无法安全排序,已跳过自动替换";
  if (state == vs::kUnmanagedRunning) return "检测到非受管 daemon,已跳过服务重启";
  return "daemon 已是当前版本";
}

model::CommandResult RestartIfOutdated(const Context& ctx, const std::vector<std::string>& args,
                                       const BuildIdentity& build, const vs::Deps& deps) {
  auto exe = platform::ExecutablePath();
  if (!exe) return model::CommandResult::Failure("定位当前二进制失败: " + exe.error().message());
  std::error_code ec;
  // The path becomes the target of the synchronisation, so it is made absolute here and does not
  // depend on the working directory from then on.
  std::filesystem::path target = std::filesystem::absolute(*exe, ec);
  if (ec) return model::CommandResult::Failure("解析当前二进制绝对路径失败: " + ec.message());
  // Only the exact argument turns prompting off; "--non-interactive=true" would leave it on.
  bool interactive =
      std::ranges::none_of(args, [](const std::string& a) { return a == "--non-interactive"; });
  auto [result, status] = vs::EnsureRunningServiceVersion(
      ctx, {build.Version, build.Build, build.Artifact}, target.string(), interactive, deps);
  // The status is checked first, and the state is read only when the synchronisation itself
  // succeeded.
  if (!status)
    return model::CommandResult::Failure("检查并重启 daemon 失败: " + status.error().message());
  // Skipped and deferred outcomes are successes too: kRestartRequired gives Ok with its own
  // message, so callers that must tell them apart need the state.
  return model::CommandResult::Ok(SyncStateMessage(result.State), vs::ResultToJSON(result));
}

model::CommandResult RunDaemonRestartIfOutdated(const Context& ctx,
                                                const std::vector<std::string>& args,
                                                const model::GlobalOptions&,
                                                const BuildIdentity& build) {
  // A named local, so the manager outlives the whole call that uses the dependencies built from
  // it.
  daemon::service::Manager manager(daemon::service::SystemHost(), args);
  return RestartIfOutdated(ctx, args, build, vs::SystemDeps(manager));
}

}  // namespace hivekit::cli
