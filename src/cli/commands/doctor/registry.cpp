// The checks that reach beyond the agents' folders: the registry server and
// the identity in use, and Claude Code's own record of installed plugins.
#include "registry/registry.hpp"

#include <filesystem>
#include <system_error>

#include "base/strings.hpp"
#include "claudeplugin/claudeplugin.hpp"
#include "cli/commands/doctor/checks.hpp"
#include "httpx/httpx.hpp"
#include "lock/lock.hpp"
#include "serverapi/serverapi.hpp"

namespace hivekit::cli::doctor {

namespace {
// Judges the registry server in two steps, reachability and then the identity in use, and compares
// recorded plugin installations with Claude Code's own files. CheckRegistry gathers error texts
// and leaves the verdict to EvaluateRegistryCheck, which makes no requests itself.
// CheckClaudePlugins walks the lock file on its own and collects what InspectPluginInstallation
// finds. RegistryOffersSkill answers the question CheckSlashCommands asks through its lookup.
constexpr char kRegistryCheck[] = "服务器连通";
constexpr char kPluginCheck[] = "Claude Plugin 安装状态";
}  // namespace

CheckResult EvaluateRegistryCheck(std::string_view base_url, std::string_view auth_mode,
                                  std::string_view health_error, std::string_view listing_error) {
  CheckResult result{kRegistryCheck, false, {}, std::nullopt};
  std::string url(base_url);
  // Comes first because a listing error means nothing while the server cannot be reached.
  if (!health_error.empty()) {
    result.Message = "无法连接 " + url + ": " + std::string(health_error);
    result.Suggestion = "确认服务器地址(MAV API 根,受 MAV_CLI_TEST 分流)与网络";
    return result;
  }
  std::string listing(listing_error);
  // Having no credential fails the check even if the listing went through without one. Filling
  // `listing` steers that case past the pass below, so kMissingCredential must not be empty.
  if (listing.empty() && auth_mode == registry::kAuthNone) listing = registry::kMissingCredential;
  if (listing.empty()) {
    result.Pass = true;
    result.Message = "正常 (" + url + "," +
                     (auth_mode == registry::kAuthWorker ? "Worker Token" : "MAV Token") + ")";
    return result;
  }
  if (auth_mode == registry::kAuthMav) {
    result.Message = "已连通,但 MAV Token 无效或已过期: " + listing;
    result.Suggestion = "运行 hivekit login 重新登录";
  } else if (auth_mode == registry::kAuthWorker) {
    result.Message = "已连通,但 Worker Token 无效或无权访问资源: " + listing;
    result.Suggestion = "检查 MAV_CLI_WORKER_TOKEN 或 ~/orbi-task/config.toml";
  } else {
    // The listing text is left out here, since the remedy is the same whatever the server
    // answered.
    result.Message = "已连通,但未配置 MAV Token 或 Worker Token";
    result.Suggestion = "运行 hivekit login,或为 Orbi Task 配置 MAV_CLI_WORKER_TOKEN";
  }
  return result;
}

CheckResult CheckRegistry(const Context& ctx) {
  std::string base = registry::ServerURL();
  auto provider = registry::GetRegistryProvider(ctx);
  // The health probe carries no credential: reachability is judged apart from
  // whether the identity is accepted.
  serverapi::Client anonymous(httpx::New(base, ""));
  std::string health_error, listing_error;
  // The listing is requested only after the health probe succeeds, so at most one of the two texts
  // is set. Its content is ignored; only failure matters.
  if (auto health = anonymous.Health(ctx); !health) {
    health_error = health.error().message();
  } else if (auto list = provider->GetSkillsList(ctx, {}, registry::Page{0, 1}); !list) {
    listing_error = list.error().message();
  }
  return EvaluateRegistryCheck(base, provider->ResourceAuthMode(), health_error, listing_error);
}

Result<bool> RegistryOffersSkill(const Context& ctx, std::string_view name) {
  auto entry = registry::GetRegistryProvider(ctx)->GetEntry(ctx, name, "");
  if (entry) return true;
  const httpx::APIError* api = httpx::AsAPIError(entry.error());
  // Only a definite "not found", by API code or by HTTP status, becomes false. Anything else, such
  // as a 500 or a failed connection, stays an error, so the caller does not claim the skill is
  // missing.
  if (api != nullptr && (api->Code == httpx::kCodeNotFound || api->HTTPStatus == 404)) return false;
  return std::unexpected(std::move(entry).error());
}

std::vector<std::string> InspectPluginInstallation(std::string_view name, const model::LockEntry&,
                                                   const model::AgentInstallation& inst) {
  std::string n(name);
  claudeplugin::Target target{n, "", inst.Scope, ""};
  // Project scope means the current working directory, so the result depends on where the command
  // is run.
  if (inst.Scope == model::kScopeProject) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return {n + ": 获取工作目录失败"};
    target.ProjectDir = cwd.string();
  }
  auto seen = claudeplugin::Inspect(target);
  if (!seen) return {n + ": 读取 Claude 声明失败(" + seen.error().message() + ")"};
  std::vector<std::string> problems;
  // Three independent pairs follow: marketplace, ledger, enabled state. Within a pair the second
  // test makes sense only if the first holds, so one installation yields at most three problems
  // here.
  if (!seen->MarketplaceDeclared) {
    problems.push_back(n + ": settings.json 缺少 hivekit Marketplace 声明");
  } else if (!seen->MarketplacePathCurrent) {
    problems.push_back(n + ": Marketplace 声明的路径已失效");
  }
  if (!seen->LedgerRecorded) {
    problems.push_back(n + ": installed_plugins.json 缺少 " + inst.Scope + " 作用域的安装记录");
  } else if (!seen->InstallPathExists) {
    problems.push_back(n + ": Plugin 实体目录不存在 (" + seen->InstallPath + ")");
  }
  if (!seen->EnabledDeclared) {
    // The two flags are opposites, so equal values mean a mismatch: Enabled true with Disabled
    // true is reported. RunDisable can leave this behind, as it marks the installation even when
    // switching the plugin off failed.
    problems.push_back(n + ": settings.json 缺少启用态声明");
  } else if (seen->Enabled == inst.Disabled) {
    problems.push_back(
        n + ": 启用态与锁记录不一致(Claude 侧 enabled=" + (seen->Enabled ? "true" : "false") +
        "，锁记录 disabled=" + (inst.Disabled ? "true" : "false") + ")");
  }
  return problems;
}

CheckResult CheckClaudePlugins(const model::GlobalOptions& opts) {
  CheckResult result{kPluginCheck, false, {}, std::nullopt};
  auto path = lock::GetLockPath(opts.Scope);
  // Unlike CheckInstallations, an unresolved path or unreadable lock file fails this check, with
  // the error as its message.
  if (!path) {
    result.Message = path.error().message();
    return result;
  }
  auto lock = lock::ReadLock(*path);
  if (!lock) {
    result.Message = lock.error().message();
    return result;
  }
  int installations = 0;
  std::vector<std::string> problems;
  for (const auto& [name, entry] : lock->Resources) {
    if (entry.Type != model::kResourceTypePlugin) continue;
    for (const model::AgentInstallation& inst : entry.Installations) {
      // Disabled installations are counted and inspected too, because their enabled state is part
      // of what is compared.
      ++installations;
      for (std::string& p : InspectPluginInstallation(name, entry, inst))
        problems.push_back(std::move(p));
    }
  }
  // Needed apart from the empty problem list, which would otherwise report 0 plugins as complete.
  if (installations == 0) {
    result.Pass = true;
    result.Message = "未安装 Claude Plugin，跳过";
  } else if (!problems.empty()) {
    result.Message = Join(problems, "; ");
    result.Suggestion = "重新运行 hivekit add <name> 修复声明；修复后需重启 Claude Code 会话";
  } else {
    result.Pass = true;
    result.Message = Sprintf("%d 个 Plugin 声明齐备", installations);
  }
  return result;
}

}  // namespace hivekit::cli::doctor
