// `add`: resolve the source -> fetch it into the cache -> decide the type ->
// install into each agent -> record in the lock file; without a resource,
// restore everything a lock file records. The workflow does the work and says
// what happened; the lines and JSON here are the command's words for it.
#include "cli/commands/add.hpp"

#include <map>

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
#include "workflow/server_definition.hpp"
#include "workflow/source.hpp"

namespace hivekit::cli {

namespace {

using model::CommandResult;
using model::ordered_json;

// ParseAddArgs reads the command line against this table and AddOptions hands out the same one. An
// option added here that takes a value also belongs in the list ParseAddArgs checks for missing
// values.
constexpr Option kAddOptions[] = {
    {"--type", "", "显式声明资源类型(不传则按包内组件结构推断)", "skill|plugin|mcp"},
    {"--force", "",
     "安装目标处已有不属于 hivekit 的同名目录或 MCP server 时,先将其备份到 ~/.hivekit/backup/ 下"},
    {"--plugin", "<name>",
     "从 Claude Code Marketplace(含 .claude-plugin/marketplace.json 的目录或 git 仓库)安装其中名为 "
     "name 的 plugin"},
    {"--mcp", "<name>", "直接添加一个 MCP server,其后跟 -- <command> [args...] 或 --url <url>"},
    {"--url", "<url>", "与 --mcp 一起: 远程 (HTTP) MCP server 的地址"},
    {"--env", "<K=V>", "与 --mcp 一起: server 进程的环境变量(可重复)"},
    {"--header", "<K=V>", "与 --mcp 一起: 请求远程 server 时带的 HTTP 头(可重复)"},
};

// A folder that is no resource gets told how to become one, or, when it is a
// Claude Code marketplace, how to take a plugin from it.
Problem SourceProblem(const Error& error) {
  // Only a missing manifest earns a suggestion; any other error falls through and is returned as
  // it came.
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
  // The --plugin and registry branches return from inside; only a local folder or a git source
  // reaches the shared check of parsed at the end.
  workflow::InstallRequest request;
  if (args.TypeGiven) request.TypeOption = args.Type;
  Result<source::ParsedSource> parsed;
  // Tested before the argument is classified: with --plugin the resource names the marketplace,
  // and the request's source is the plugin found in it.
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
      // Left empty without --type, so the lookup can tell "no type asked for" from an empty one.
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
      // Kept apart from TypeOption, which holds only what the user declared.
      request.RegistryType = std::move(fetched.DeclaredType);
      return request;
    }
  }
  if (!parsed) return std::unexpected(SourceProblem(parsed.error()));
  request.Source = std::move(*parsed);
  return request;
}

constexpr char kMcpUsage[] =
    "用法: hivekit add --mcp <name> [--env K=V]... -- <command> [args...]，"
    "或 hivekit add --mcp <name> --url <url> [--header K=V]...";

// Returns std::unexpected rather than an Outcome, so Pairs and ServerFromArgs, whose value types
// differ, can both return it directly. The usage text goes along as the suggestion.
std::unexpected<Problem> McpMisuse(std::string message) {
  return std::unexpected(Problem(Error(std::move(message)), kMcpUsage));
}

// "KEY=VALUE" (a header also "Name: value") split in two. The value may be a
// secret: no message shows it.
Outcome<std::map<std::string, std::string>> Pairs(const std::vector<std::string>& words,
                                                  std::string_view option, bool header) {
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The first separator cuts, so the value may hold more of them: "A=b=c" gives "A" and "b=c",
    // and the header "Authorization: Bearer a=b" cuts at the colon, at 13, not at the later "=".
    size_t cut = header ? w.find_first_of(":=") : w.find('=');
    // Without a separator cut is npos and substr takes the whole word; the test below must
    // therefore come before cut + 1 is used.
    std::string key(TrimSpace(std::string_view(w).substr(0, cut)));
    if (cut == std::string::npos || key.empty())
      return McpMisuse(
          Sprintf("第 %zu 个 %s 的取值应为 KEY=VALUE", i + 1, std::string(option).c_str()));
    std::string value = w.substr(cut + 1);
    // A repeated key keeps its last value, and "K=" stores an empty one. Header values lose
    // surrounding blanks, which "Name: value" brings along; an environment value is kept exactly
    // as typed.
    out[key] = header ? std::string(TrimSpace(value)) : value;
  }
  return out;
}

// The one server --mcp adds, as the rest of the line describes it.
Outcome<model::McpServerConfig> ServerFromArgs(const AddArgs& a) {
  // ServerRequest is called only when WantsServer holds, so without --mcp at least one of --url,
  // --env and --header was given, and "--header" is what remains when the first two are absent.
  if (!a.Mcp) {
    const char* stray = a.URL ? "--url" : !a.Env.empty() ? "--env" : "--header";
    return McpMisuse(std::string(stray) + " 只能与 --mcp 一起使用");
  }
  if (a.Mcp->empty()) return McpMisuse("--mcp 缺少 server 名称");
  if (a.ResourceGiven)
    return McpMisuse("--mcp 添加的 server 由它自己的参数描述，不能再给出资源 " +
                     EscapeControls(a.Resource));
  if (!a.Plugin.empty()) return McpMisuse("--mcp 不能与 --plugin 一起使用");
  if (a.TypeGiven && a.Type != model::kResourceTypeMcp)
    return McpMisuse("--mcp 添加的是 MCP server，不能与 --type " + EscapeControls(a.Type) +
                     " 一起使用");
  // Together with the next check this leaves exactly one of URL and Command, so the stdio branch
  // below can take Command.front() without testing for an empty list.
  if (a.URL && !a.Command.empty()) return McpMisuse("--url 与 -- <command> 只能给出一个");
  if (!a.URL && a.Command.empty())
    return McpMisuse("--mcp 需要 -- <command> [args...] 或 --url <url>");
  model::McpServerConfig server;
  if (a.URL) {
    if (!a.Env.empty())
      return McpMisuse("--env 只用于以命令启动的 server；远程 server 用 --header");
    // The comparison is case-sensitive: a scheme in capitals is refused.
    if (!a.URL->starts_with("http://") && !a.URL->starts_with("https://"))
      return McpMisuse("--url 应为 http:// 或 https:// 开头的地址");
    server.Type = "http";
    server.URL = *a.URL;
    HK_TRY_ASSIGN(server.Headers, Pairs(a.Headers, "--header", true));
    return server;
  }
  if (!a.Headers.empty())
    return McpMisuse("--header 只用于 --url 的远程 server；以命令启动的 server 用 --env");
  server.Type = "stdio";
  // The first word is the program, the rest its arguments: "-- npx -y tool" gives Command "npx"
  // and Args "-y", "tool".
  server.Command = a.Command.front();
  server.Args.assign(a.Command.begin() + 1, a.Command.end());
  HK_TRY_ASSIGN(server.Env, Pairs(a.Env, "--env", false));
  return server;
}

// What --mcp installs: the server written as a resource folder of its own
// (under ~/.hivekit, or inside the project), which then installs as any MCP
// resource does.
Outcome<workflow::InstallRequest> ServerRequest(const AddArgs& args, std::string_view scope) {
  // Every misuse is reported here, before the definition is written to disk. Success also means
  // that args.Mcp holds a name, which the next step dereferences.
  HK_TRY_ASSIGN(auto server, ServerFromArgs(args));
  workflow::InstallRequest request;
  HK_TRY_ASSIGN(request.Source, workflow::WriteServerDefinition(scope, *args.Mcp, server));
  request.TypeOption = model::kResourceTypeMcp;
  return request;
}

// --env or --header alone counts too, so that ServerFromArgs can name the stray option; otherwise
// a line without a resource would start a restore. Command needs no test, since ParseAddArgs fills
// it only with --mcp.
bool WantsServer(const AddArgs& a) {
  return a.Mcp || a.URL || !a.Env.empty() || !a.Headers.empty();
}

// ordered_json keeps insertion order, so the order written here is the order printed.
ordered_json InstallationJSON(std::string_view agent, std::string_view scope,
                              std::string_view mode) {
  return ordered_json{{"agent", agent}, {"mode", mode}, {"scope", scope}};
}

// Needs a report with PluginRecord set and at least one entry in both Agents and LockFilesWritten:
// the first of each is read unchecked. The scope shown is the caller's, not the outcome's.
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
  for (const char* valued : {"--type", "--plugin", "--mcp", "--url", "--env", "--header"})
    if (read.MissingValue(valued)) return Fail(std::string(valued) + " 缺少参数值");
  AddArgs parsed;
  // TypeGiven is kept beside the value because "--type=" gives an empty type that still counts as
  // declared.
  if (auto type = read.Last("--type")) {
    parsed.Type = *type;
    parsed.TypeGiven = true;
  }
  parsed.Force = read.Has("--force");
  // An absent and an empty --plugin become the same here, while --mcp and --url stay optional so
  // that an empty value can still be told from none.
  parsed.Plugin = read.Last("--plugin").value_or("");
  parsed.Mcp = read.Last("--mcp");
  parsed.URL = read.Last("--url");
  parsed.Env = read.All("--env");
  parsed.Headers = read.All("--header");
  const std::vector<std::string> words = read.Operands();
  // With --mcp the words after "--" are the server's command; otherwise
  // "--" only lets a resource name begin with "-".
  const size_t own =
      parsed.Mcp ? words.size() - (read.Positional.size() - read.RestFrom) : words.size();
  if (own > 0) {
    parsed.Resource = words.front();
    parsed.ResourceGiven = true;
  }
  parsed.Command.assign(words.begin() + static_cast<std::ptrdiff_t>(own), words.end());
  return parsed;
}

std::span<const Option> AddOptions() { return kAddOptions; }

namespace {

// Walks the agents once, filling the text lines and the two JSON arrays side by side. A skipped
// agent gets a line but appears in neither array.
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
        // A failed outcome must carry its Failure; it is dereferenced without a test.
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
  // RetiredLines appends to lines as well as returning JSON, so calling it here puts its lines
  // after the agents' and before the lock files'.
  ordered_json retired = RetiredLines(report.Retired, lines);
  for (const std::filesystem::path& path : report.LockFilesWritten)
    lines.push_back("锁文件已更新: " + path.string());

  ordered_json data{
      {"failedAgents", std::move(failed)},
      {"installations", std::move(installations)},
      {"name", report.Name},
  };
  // Present only when a server was retired. Type and version are added afterwards so that the
  // members keep their order, with removedServers between name and type.
  if (!retired.empty()) data["removedServers"] = std::move(retired);
  data["type"] = report.Type;
  data["version"] = report.Version;
  // Command files, server names and failures quote the resource's and the
  // server's text: every line is shown as one line.
  CommandResult result = CommandResult::Ok(JoinEscaped(lines), std::move(data));
  // Built as a success first and then turned: the result keeps the lines and data of the agents
  // that did succeed beside the error.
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
  // One failure fails the command, but the counts stay: of 3 recorded with 1 failed, the data says
  // successCount 2 and failCount 1.
  if (failed > 0) {
    result.Success = false;
    result.Error = model::CommandError{Sprintf("%d 个资源恢复失败", failed), ""};
  }
  return result;
}

}  // namespace

CommandResult RunAdd(const Context& ctx, const std::vector<std::string>& args,
                     const model::GlobalOptions& opts) {
  // Parsed before the scope lock is taken, so a malformed line fails without waiting for it.
  auto parsed = ParseAddArgs(args);
  if (!parsed) return CommandResult::Failure(parsed.error().message());

  auto held = AcquireScopeLockOrResult(ctx, opts.Scope);
  if (!held) return held.error();
  // Takes over the lock handle and lives until the function returns, so restoring, fetching,
  // planning and installing all run with the scope locked.
  workflow::LockSet locks(opts.Scope, std::move(*held));
  const prompt::Questions& questions = QuestionsFor(opts);

  if (!parsed->ResourceGiven && !WantsServer(*parsed)) {
    workflow::RestoreRequest request{opts.Scope, opts.ScopeGiven, prompt::FromEnvironment};
    auto restored = workflow::RestoreFromLock(ctx, request, questions);
    if (!restored) return CommandResult::Failure(restored.error());
    return RestoreResult(*restored);
  }

  auto request = WantsServer(*parsed) ? ServerRequest(*parsed, opts.Scope) : Fetch(ctx, *parsed);
  if (!request) return CommandResult::Failure(request.error());
  // Fetch and ServerRequest fill in only the source and the types; what comes from the global
  // options is set here for both.
  request->Scope = opts.Scope;
  request->Agents = workflow::NamedAgents(opts.Agent);
  request->Force = parsed->Force;
  request->Known = prompt::FromEnvironment;

  // The request is moved into the plan and must not be read after this.
  auto plan = workflow::PlanInstall(locks, std::move(*request));
  if (!plan) return CommandResult::Failure(plan.error());
  for (const std::string& warning : plan->Warnings) logx::Warn(warning);
  // Works on the plan in place, so it has to come before Targets is read for the note and before
  // Install uses the plan.
  if (auto chosen = workflow::ChooseTargets(*plan); !chosen)
    return CommandResult::Failure(chosen.error());
  if (auto note = plan->Targets.Note()) logx::Info(*note);
  auto report = workflow::Install(ctx, locks, *plan, questions);
  if (!report) return CommandResult::Failure(report.error());
  return InstallResult(*report, opts.Scope);
}

}  // namespace hivekit::cli
