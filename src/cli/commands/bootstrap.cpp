// `__bootstrap`: the first run on a machine clones the index repository and
// puts the program's own skill into every agent found, once. Nothing here
// fails the command: a problem is a warning, and the next run tries again
// because the marker is written only after the skill went in.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "agent/agent.hpp"
#include "cli/commands/commands.hpp"
#include "config/config.hpp"
#include "fsx/fsx.hpp"
#include "logx/logx.hpp"
#include "source/source.hpp"

namespace hivekit::cli {

namespace fs = std::filesystem;

namespace {

bool IsCIEnv() {
  for (const char* name : {"CI", "CONTINUOUS_INTEGRATION"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

Result<fs::path> BootstrapMarkerPath() {
  HK_TRY_ASSIGN(fs::path data, config::GetDataDir());
  return data / ".bootstrapped";
}

constexpr char kSkillName[] = "hivekit";

// The program's own skill comes from the registry like any other resource, so
// updateall and doctor treat it the same way.
model::CommandResult InstallHivekitSkill(const Context& ctx) {
  // The caller's options are not ours to use: the skill always goes to every
  // detected agent of the user, without questions.
  model::GlobalOptions fresh;
  fresh.Yes = true;
  fresh.Scope = model::kScopeUser;
  return RunAdd(ctx, {kSkillName}, fresh);
}

model::CommandResult Bootstrap(const Context& ctx, std::string_view marker_text) {
  if (IsCIEnv()) return model::CommandResult::Ok("CI 环境，跳过 bootstrap");
  auto marker = BootstrapMarkerPath();
  if (!marker) {
    logx::Warn("bootstrap: 无法解析标记文件路径: " + marker.error().message());
    return model::CommandResult::Ok();
  }
  std::error_code ec;
  if (fs::symlink_status(*marker, ec).type() != fs::file_type::not_found && !ec)
    return model::CommandResult::Ok("已完成 bootstrap，跳过");

  if (auto st = source::CloneOrPull(ctx, false); !st)
    logx::Warn("bootstrap: 索引仓库克隆失败，稍后重试: " + st.error().message());

  if (agent::DetectAgents().empty()) {
    logx::Info("bootstrap: 未检测到已安装的 Agent，跳过 skill 安装");
    return model::CommandResult::Ok("未检测到 Agent，跳过 skill 安装");
  }

  const std::string name = kSkillName;
  model::CommandResult installed = InstallHivekitSkill(ctx);
  if (!installed.Success) {
    std::string why = installed.Error ? installed.Error->Message : "未知错误";
    logx::Warn("bootstrap: 安装 " + name + " skill 失败，稍后重试: " + why);
    return model::CommandResult::Ok("skill 安装失败，稍后重试");
  }
  if (auto st = fsx::AtomicWriteText(*marker, marker_text); !st)
    logx::Warn("bootstrap: 写标记文件失败: " + st.error().message());
  return model::CommandResult::Ok("bootstrap 完成，已安装 " + name + " skill");
}

}  // namespace

model::CommandResult RunBootstrap(const Context& ctx, const std::vector<std::string>&,
                                  const model::GlobalOptions&) {
  return Bootstrap(ctx, "");
}

}  // namespace hivekit::cli
