// The doctor command's seven checks of the environment and of one scope's
// installed resources, the update history it shows, and the report text.
// Every check only reads; each failure inside a check becomes its result.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "model/model.hpp"
#include "model/result.hpp"
#include "selfupdate/selfupdate.hpp"

namespace hivekit::cli::doctor {

struct CheckResult {
  std::string Name;
  bool Pass = false;
  std::string Message;
  std::optional<std::string> Suggestion;  // some failures only
};

// {"name", "pass", "message", "suggestion" only when present}.
model::ordered_json ToJSON(const CheckResult& check);

// 1. The server answers and the identity in use may list resources.
CheckResult CheckRegistry(const Context& ctx);
// The verdict of check 1 from its findings (errors empty when there was none).
CheckResult EvaluateRegistryCheck(std::string_view base_url, std::string_view auth_mode,
                                  std::string_view health_error, std::string_view listing_error);
// 2. Every linked skill folder of the scope exists and so does its link target.
CheckResult CheckSymlinks(const model::GlobalOptions& opts);
// 3. Every recorded Claude Code plugin installation is declared in Claude Code's files.
CheckResult CheckClaudePlugins(const model::GlobalOptions& opts);
// The problems of one plugin installation, empty when Claude Code's files agree.
std::vector<std::string> InspectPluginInstallation(std::string_view name,
                                                   const model::LockEntry& entry,
                                                   const model::AgentInstallation& inst);
// 4. Every recorded skill exists in its agent's skills folder.
CheckResult CheckAgentConfigConsistency(const model::GlobalOptions& opts);
// 5. Every recorded MCP server is present in its agent's MCP file, in a form
// that agent can load.
CheckResult CheckMcpConfigCompleteness(const model::GlobalOptions& opts);
// 6. MCP files that hold environment values are readable by the owner only.
CheckResult CheckSensitivePermissions(const model::GlobalOptions& opts);
// Whether the registry offers the program's own skill: true, false when the
// server says it has none, or the failure that left the question open.
using SkillLookup = std::function<Result<bool>()>;
// 7. Every detected agent has the program's own skill "hivekit". When one lacks
// it, `lookup` tells whether the suggested `hivekit add hivekit` can work; its
// suggestion says what is missing when not.
CheckResult CheckSlashCommands(const SkillLookup& lookup);
// The lookup through the commands' registry provider.
Result<bool> RegistryOffersSkill(const Context& ctx, std::string_view name);

// One server of an agent's MCP file: what can be read of it, and why the agent
// would not load it (empty when it would).
struct ServerEntry {
  model::McpServerConfig Config;
  std::string Unloadable;
};
using ServerMap = std::map<std::string, ServerEntry>;
// The servers of the agent's MCP file of exactly `scope`; a file without servers
// gives an empty map. Errors: "get adapter ...", "resolve mcp config path: ...",
// "read mcp config <path>: ...", "parse mcp config <path>: ...".
Result<ServerMap> ReadMcpServers(std::string_view agent, std::string_view scope);
// The servers of `agent`'s MCP file at `path`, JSON ("mcpServers") or TOML
// ("mcp_servers") by the file's extension, each judged as that agent judges it.
Result<ServerMap> ReadMcpServersFromPath(std::string_view agent, const std::filesystem::path& path);

// The self-update history (~/.hivekit/update.log) is the self-update's own.
using selfupdate::ReadRecentLogs;
using selfupdate::UpdateLogEntry;
// The history section: heading, rule, one line per record oldest first.
std::string RenderUpdateLogSection(const std::vector<UpdateLogEntry>& entries);

// The line after the history: the release site updates come from, and why.
std::string RenderReleaseSite(const selfupdate::ReleaseSite& site);

// The whole report text: the checks, the tally and the history section.
std::string RenderReport(const std::vector<CheckResult>& checks,
                         const std::vector<UpdateLogEntry>& history);

}  // namespace hivekit::cli::doctor
