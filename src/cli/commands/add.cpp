// `add`: resolve the source -> fetch it into the cache -> decide the type ->
// install into each agent -> record in the lock file; without a resource,
// restore everything a lock file records. The workflow does the work and says
// what happened; the lines and JSON here are the command's words for it.
#include "cli/commands/add.hpp"

#include "base/printable.hpp"
#include "base/strings.hpp"
#include "cli/commands/commands.hpp"
#include "cli/commands/common.hpp"
#include "logx/logx.hpp"
#include "marketplace/marketplace.hpp"
#include "source/claude_marketplace.hpp"
#include "source/source.hpp"
#include "workflow/install.hpp"
#include "workflow/lockset.hpp"
#include "workflow/registry_add.hpp"
#include "workflow/source.hpp"

namespace hivekit::cli {

namespace {

using model::CommandResult;
using model::ordered_json;

constexpr Option kAddOptions[] = {
    {"--type", "", "显式声明资源类型(不传则按包内组件结构推断)", "skill|plugin|mcp"},
    {"--force", "",
     "安装目标处已有不属于 hivekit 的同名目录或 MCP server 时,先将其备份到 ~/.hivekit/backup/ 下"},
    {"--plugin", "<name>",
     "从 Claude Code Marketplace(含 .claude-plugin/marketplace.json 的目录或 git 仓库)安装其中名为 "
     "name 的 plugin"},
};

// A folder that is no resource gets told how to become one, or, when it is a
// Claude Code marketplace, how to take a plugin from it.
Problem SourceProblem(const Error& error) {
  if (const auto* missing = error.As<marketplace::MissingManifest>()) {
    if (source::IsClaudeMarketplace(missing->Dir))
      return Problem(error,
                     "这是一个 Claude Code Marketplace：用 --plugin <name> 安装其中的 plugin，"
                     "hivekit list --remote <source> 列出它提供的 plugin");
    return Problem(error, std::string(marketplace::kMissingManifestSuggestion));
  }
  return error;
}

// Where the resource argument leads: a plugin of a Claude Code marketplace, a
// folder or git URL resolved here, a registry name looked up and fetched.
Outcome<workflow::InstallRequest> Fetch(const Context& ctx, const AddArgs& args) {
  workflow::InstallRequest request;
  if (args.TypeGiven) request.TypeOption = args.Type;
  Result<source::ParsedSource> parsed;
  if (!args.Plugin.empty()) {
    HK_TRY_ASSIGN(auto market, workflow::FolderOfArgument(ctx, args.Resource));
    parsed = source::ResolveMarketplacePlugin(ctx, market, args.Plugin, {});
    if (!parsed) return std::unexpected(SourceProblem(parsed.error()));
    request.Source = std::move(*parsed);
    return request;
  }
  switch (workflow::ClassifyArgument(args.Resource)) {
    case workflow::ArgumentKind::kLocal:
      parsed = source::ParseLocalSource(args.Resource);
      break;
    case workflow::ArgumentKind::kGit:
      parsed = source::ResolveSource(ctx, workflow::GitArgumentToSource(args.Resource), {}, {});
      break;
    case workflow::ArgumentKind::kRegistry: {
      auto provider = registry::GetRegistryProvider(ctx);
      std::optional<std::string> type;
      if (args.TypeGiven) type = args.Type;
      // "name@version": exactly that version.
      std::string_view name = args.Resource;
      std::string_view version;
      if (size_t at = name.rfind('@'); at != std::string_view::npos && at > 0) {
        version = name.substr(at + 1);
        name = name.substr(0, at);
      }
      HK_TRY_ASSIGN(auto fetched, workflow::FetchByName(ctx, *provider, name, type, version));
      request.Source = std::move(fetched.Source);
      request.RegistryType = std::move(fetched.DeclaredType);
      return request;
    }
  }
  if (!parsed) return std::unexpected(SourceProblem(parsed.error()));
  request.Source = std::move(*parsed);
  return request;
}

ordered_json InstallationJSON(std::string_view agent, std::string_view scope,
                              std::string_view mode) {
  return ordered_json{{"agent", agent}, {"mode", mode}, {"scope", scope}};
}

CommandResult PluginResult(const workflow::InstallReport& report, std::string_view scope) {
  const workflow::AgentOutcome& installed = report.Agents.front();
  std::vector<std::string> lines = installed.Messages;
  const std::filesystem::path& lock_path = report.LockFilesWritten.front();
  lines.push_back("锁文件已更新: " + lock_path.string());
  ordered_json data{
      {"installations",
       ordered_json::array({InstallationJSON(installed.Agent, scope, installed.Mode)})},
      {"lockPath", lock_path.string()},
      {"marketplace", report.PluginRecord->Marketplace},
      {"name", report.Name},
      {"needsRestart", true},
      {"pluginId", report.PluginRecord->PluginID},
      {"scope", scope},
      {"type", model::kResourceTypePlugin},
      {"version", report.Version},
  };
  return CommandResult::Ok(JoinEscaped(lines), std::move(data));
}

}  // namespace

Result<AddArgs> ParseAddArgs(const std::vector<std::string>& args) {
  CommandArgs read = ParseCommandArgs(kAddOptions, args);
  for (const char* valued : {"--type", "--plugin"})
    if (read.MissingValue(valued)) return Fail(std::string(valued) + " 缺少参数值");
  AddArgs parsed;
  if (auto type = read.Last("--type")) {
    parsed.Type = *type;
    parsed.TypeGiven = true;
  }
  parsed.Force = read.Has("--force");
  parsed.Plugin = read.Last("--plugin").value_or("");
  if (std::vector<std::string> words = read.Operands(); !words.empty()) {
    parsed.Resource = words.front();
    parsed.ResourceGiven = true;
  }
  return parsed;
}

std::span<const Option> AddOptions() { return kAddOptions; }

namespace {

CommandResult InstallResult(const workflow::InstallReport& report, std::string_view scope) {
  if (report.PluginRecord) return PluginResult(report, scope);
  const bool several = report.Agents.size() > 1;
  std::vector<std::string> lines;
  ordered_json installations = ordered_json::array();
  ordered_json failed = ordered_json::array();
  for (const workflow::AgentOutcome& a : report.Agents) {
    if (several) {
      lines.emplace_back();
      lines.push_back(Sprintf("━━━━━ %s ━━━━━", a.Agent.c_str()));
    }
    lines.insert(lines.end(), a.Messages.begin(), a.Messages.end());
    switch (a.Status) {
      case workflow::AgentStatus::kSkipped:
        lines.push_back(Sprintf("跳过 %s -> %s（该 agent 已停用,用 hivekit enable %s 启用）",
                                report.Name.c_str(), a.Agent.c_str(), report.Name.c_str()));
        break;
      case workflow::AgentStatus::kFailed: {
        const std::string& text = a.Failure->message();
        lines.push_back(Sprintf("安装到 %s 失败: %s", a.Agent.c_str(), text.c_str()));
        failed.push_back(ordered_json{{"error", text}, {"name", a.Agent}});
        break;
      }
      case workflow::AgentStatus::kInstalled:
      case workflow::AgentStatus::kUpdated:
        installations.push_back(InstallationJSON(a.Agent, a.Scope, a.Mode));
        break;
    }
  }
  if (several) lines.emplace_back();
  ordered_json retired = RetiredLines(report.Retired, lines);
  for (const std::filesystem::path& path : report.LockFilesWritten)
    lines.push_back("锁文件已更新: " + path.string());

  ordered_json data{
      {"failedAgents", std::move(failed)},
      {"installations", std::move(installations)},
      {"name", report.Name},
  };
  if (!retired.empty()) data["removedServers"] = std::move(retired);
  data["type"] = report.Type;
  data["version"] = report.Version;
  // Command files, server names and failures quote the resource's and the
  // server's text: every line is shown as one line.
  CommandResult result = CommandResult::Ok(JoinEscaped(lines), std::move(data));
  if (auto failure = report.AgentFailure()) {
    result.Success = false;
    result.Error = model::CommandError{failure->message(), failure->Suggestion};
  }
  return result;
}

CommandResult RestoreResult(const workflow::RestoreReport& report) {
  if (report.Empty) return CommandResult::Ok("锁文件为空，无需恢复");
  std::vector<std::string> lines;
  int ok = 0;
  int failed = 0;
  for (const workflow::RestoreOutcome& r : report.Installations) {
    // The names are the lock file's, the failure may quote them.
    std::string name = EscapeControls(r.Name);
    std::string agent = EscapeControls(r.Agent);
    if (!r.Failure) {
      ++ok;
      lines.push_back(Sprintf("恢复成功: %s -> %s (%s)", name.c_str(), agent.c_str(),
                              EscapeControls(r.Scope).c_str()));
    } else {
      ++failed;
      lines.push_back(Sprintf("恢复失败: %s -> %s: %s", name.c_str(), agent.c_str(),
                              EscapeControls(r.Failure->message()).c_str()));
    }
  }
  lines.push_back(Sprintf("\n恢复完成: 成功 %d 个，失败 %d 个", ok, failed));
  CommandResult result = CommandResult::Ok(
      Join(lines, "\n"), ordered_json{{"failCount", failed}, {"successCount", ok}});
  if (failed > 0) {
    result.Success = false;
    result.Error = model::CommandError{Sprintf("%d 个资源恢复失败", failed), ""};
  }
  return result;
}

}  // namespace

CommandResult RunAdd(const Context& ctx, const std::vector<std::string>& args,
                     const model::GlobalOptions& opts) {
  auto parsed = ParseAddArgs(args);
  if (!parsed) return CommandResult::Failure(parsed.error().message());

  auto held = AcquireScopeLockOrResult(ctx, opts.Scope);
  if (!held) return held.error();
  workflow::LockSet locks(opts.Scope, std::move(*held));
  const prompt::Questions& questions = QuestionsFor(opts);

  if (!parsed->ResourceGiven) {
    workflow::RestoreRequest request{opts.Scope, opts.ScopeGiven, prompt::FromEnvironment};
    auto restored = workflow::RestoreFromLock(ctx, request, questions);
    if (!restored) return CommandResult::Failure(restored.error());
    return RestoreResult(*restored);
  }

  auto request = Fetch(ctx, *parsed);
  if (!request) return CommandResult::Failure(request.error());
  request->Scope = opts.Scope;
  request->Agents = workflow::NamedAgents(opts.Agent);
  request->Force = parsed->Force;
  request->Known = prompt::FromEnvironment;

  auto plan = workflow::PlanInstall(locks, std::move(*request));
  if (!plan) return CommandResult::Failure(plan.error());
  for (const std::string& warning : plan->Warnings) logx::Warn(warning);
  if (auto chosen = workflow::ChooseTargets(*plan); !chosen)
    return CommandResult::Failure(chosen.error());
  if (auto note = plan->Targets.Note()) logx::Info(*note);
  auto report = workflow::Install(ctx, locks, *plan, questions);
  if (!report) return CommandResult::Failure(report.error());
  return InstallResult(*report, opts.Scope);
}

}  // namespace hivekit::cli
