// The install half of `add`, shared by every road a resource arrives by (a
// local folder, a git URL, the registry) and by the daemon: decide the type and
// the target agents (PlanInstall, ChooseTargets), then install into each agent or into the
// Claude Code plugin store and record the outcome in the lock files (Install).
// Also the restore of every installation a lock file records. Nothing here
// prints the command's lines: each step returns what happened, and the caller
// says it in its own words.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "installer/installer.hpp"
#include "model/model.hpp"
#include "prompt/prompt.hpp"
#include "source/source.hpp"
#include "workflow/lockset.hpp"
#include "workflow/source.hpp"

namespace hivekit::workflow {

// A resolved resource on its way into the agents.
struct InstallRequest {
  source::ParsedSource Source;
  std::string TypeOption;                 // --type, empty when not given
  std::string RegistryType;               // the type the registry entry declares; empty otherwise
  std::string Scope = model::kScopeUser;  // the scope asked for
  // The agents named (NamedAgents); none: every detected agent.
  std::optional<std::vector<std::string>> Agents;
  bool Force = false;         // the user's own folders and servers in the way go to a backup
  prompt::KnownValues Known;  // userConfig values the caller already has
};

// What is decided before anything is installed.
struct InstallPlan {
  InstallRequest Request;
  std::string Type;                   // the resolved type
  std::vector<std::string> Warnings;  // the type decision's, for the user before the install
  // The target agents in order (for a plugin, Claude Code alone).
  AgentChoice Targets;
  std::optional<model::LockEntry> Before;  // the entry in the requested scope as the run found it
};

// Reads the requested scope's lock file through `locks` and decides the type.
// Nothing changes. Problems: an unreadable lock file, the type decision's
// (with its suggestion).
Outcome<InstallPlan> PlanInstall(LockSet& locks, InstallRequest request);

// Fills in the plan's target agents: for a plugin Claude Code (every agent
// named must be it), else the agents named or every detected one, once an MCP
// resource's definitions are known to be loadable. Problems:
// ResolvePluginAgent's (with where a plugin works), ReadMcpDefinitions',
// ChooseAgents'.
Outcome<void> ChooseTargets(InstallPlan& plan);

enum class AgentStatus {
  kInstalled,  // the agent did not have it in that scope before
  kUpdated,    // installed again over the agent's earlier installation
  kSkipped,    // the agent's installation is disabled and was left alone
  kFailed,
};

// What became of the resource in one target agent.
struct AgentOutcome {
  std::string Agent;
  AgentStatus Status = AgentStatus::kInstalled;
  std::string Scope;                  // the scope used; for a plugin the one asked for
  std::string Mode;                   // the mode used
  std::vector<std::string> Messages;  // the installer's lines, also those before a failure
  std::optional<Problem> Failure;     // kFailed
};

// A server a resource's new definition no longer has, taken out of an agent
// that had it.
struct RetiredServer {
  std::string Agent, Scope, Server;
  bool Stashed = false;  // the installation is disabled: its stash entry went
  // RemoveServer's text; the lock entry then still records the server.
  std::optional<std::string> Failure;
};

struct InstallReport {
  std::string Name, Type, Version;
  std::vector<AgentOutcome> Agents;  // in target order
  // The lock files written, in the order written.
  std::vector<std::filesystem::path> LockFilesWritten;
  // A Claude Code plugin's registration.
  struct Plugin {
    std::string PluginID;
    std::string Marketplace;
  };
  std::optional<Plugin> PluginRecord;
  // The servers the resource's earlier state had and this one lacks, taken
  // out of the agents that had them.
  std::vector<RetiredServer> Retired;

  // Whether an agent failed; the failure then reads "所有目标 Agent 安装均失败"
  // when none succeeded, else "<n> 个 Agent 安装失败", with "<agent>: <reason>"
  // for each failed agent, joined by "; ", as its suggestion.
  std::optional<Problem> AgentFailure() const;
};

// Installs as `plan` says: a plugin into Claude Code (its lock entry written at
// once), a skill or MCP resource into each target agent (the lock files
// written once at the end, through `locks`, whose scope lock is held). Agents
// are tried one after another; one failing does not stop the others. Values
// for an MCP resource come from `questions`. Problem: `ctx`'s error when it
// ended before anything changed, else what ended the run where it stood (the
// plugin install, a lock file that cannot be read or written); once agents
// have changed, the lock files are written whatever `ctx` does.
Outcome<InstallReport> Install(const Context& ctx, LockSet& locks, const InstallPlan& plan,
                               const prompt::Questions& questions);

// Every MCP server `before` records for the resource `name` (its server names,
// or the name alone) that `now` lacks, taken out of each agent its
// installations name: an enabled installation's MCP file, a disabled one's
// stash entry. A server `kept` says another resource records there stays.
std::vector<RetiredServer> RetireServers(
    const std::string& name, const model::LockEntry& before, const std::vector<std::string>& now,
    const std::function<bool(const installer::ServerKey&)>& kept);

// The MCP servers the entries of `lf` other than `name` record, in each of
// their installations' files.
std::vector<installer::ServerKey> ServersOfOthers(const model::LockFile& lf, std::string_view name);

// The targets a lock entry records as hivekit's: the resource's own name, its
// sub-skills and, for an MCP resource, its servers in its installations' files.
installer::TargetPolicy RecordedByEntry(const std::string& name, const model::LockEntry& entry);

// Records a Claude Code plugin installation in `scope`'s lock file at once.
// Errors: ReadLock's, WriteLock's.
Status WritePluginLock(std::string_view scope, const model::PluginJson& manifest,
                       const model::LockSource& source, const model::AgentInstallation& inst);

// What a restore is asked for: the scope, and whether the command line named it.
struct RestoreRequest {
  std::string Scope = model::kScopeUser;
  bool ScopeGiven = false;
  prompt::KnownValues Known;  // userConfig values the caller already has
};

// One recorded installation installed again, or why not.
struct RestoreOutcome {
  std::string Name, Agent, Scope;
  std::optional<Error> Failure;
};

struct RestoreReport {
  std::filesystem::path LockPath;
  std::vector<RestoreOutcome> Installations;  // resource by resource, each in entry order
  bool Empty = false;                         // the lock file records nothing
};

// Installs again every installation one lock file records, each into its own
// agent and scope and with its own mode; the lock file itself is not written.
// The file: the project's for the project scope (it must exist: "项目锁文件不存在"),
// else the project's when it exists and no scope was given, else the user's.
Outcome<RestoreReport> RestoreFromLock(const Context& ctx, const RestoreRequest& request,
                                       const prompt::Questions& questions);

}  // namespace hivekit::workflow
