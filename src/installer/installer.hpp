// installer: puts a resolved resource into one agent. Skills, slash commands and
// packs of sub-skills are linked or copied into the agent's folders; MCP servers
// are written into the agent's MCP file from a private copy of the resource. The
// package also owns the integrity text of lock entries and the one guarded way
// of deleting installed content, which the remove and disable commands share.
//
// Every name joined onto an agent folder (a resource name, a sub-skill name, an
// orphan from an older version) may come from a lock file that a project commits
// and shares, so each is checked to be one plain path element before anything
// is removed or written. Removal deletes links themselves, never what they point
// to: a skill linked from the user's own folder is theirs.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"
#include "base/error.hpp"
#include "mcp/mcp.hpp"
#include "model/model.hpp"
#include "model/result.hpp"
#include "platform/symlink.hpp"

namespace hivekit::installer {

// The outcome of one install into one agent.
struct InstallResult {
  // Agent, the mode actually used, the scope actually used and the scope asked
  // for when it differs (else empty); the other fields empty.
  model::AgentInstallation Installation;
  std::string Scope;                        // the scope actually used
  std::string RequestedScope;               // as in Installation
  std::vector<std::string> Messages;        // human-readable lines in step order
  std::vector<std::string> McpServerNames;  // MCP installs only
  std::vector<std::string> SubSkills;       // a pack's installed sub-skills, in install order
};

// --- names, paths and guarded removal ---

// Succeeds when `name` is one plain path element: not empty, not "." or "..",
// without "/", "\" or NUL; and when it holds nothing a terminal obeys (no
// control character, only UTF-8), as it names a folder and is shown in every
// message about it. Otherwise an error naming it.
Status ValidateName(std::string_view name);

// An absolute `path` cleaned; a relative one joined to `base` and cleaned.
std::filesystem::path ResolvePath(const std::filesystem::path& base, std::string_view path);

// Removes `target` with everything below it (a link is removed, never followed);
// a missing target is no error. Refuses, removing nothing, an empty, ".", "..",
// root or dot-ended path: "拒绝清理可疑的安装目标路径: <path>". Removal failure:
// "清理安装目标 <path>: ...".
Status ClearTarget(const std::filesystem::path& target);

// Removes `agent_dir`/`name` as ClearTarget does, after ValidateName(name); the
// way every command deletes what an install put into an agent folder.
Status RemoveInstalled(const std::filesystem::path& agent_dir, std::string_view name);

// Places the folder `src` at `target`: clears the target, then links it (mode
// "symlink") or copies it; a link that cannot be made becomes a copy. Returns the
// mode used. Errors: ClearTarget's, "copy <src> -> <target>: ..." (also when
// `src` is no folder), or a refusal when one of the two lies inside the other in
// a way that would delete or endlessly copy the source. Links are made through `links`.
Result<std::string> InstallWithMode(const std::filesystem::path& src,
                                    const std::filesystem::path& target, std::string_view mode,
                                    const platform::LinkMaker& links = platform::SystemLinks());

// --- skills, commands and packs ---

// An MCP server a lock file records as hivekit's: `Server` in the MCP file
// `Agent` uses in `Scope`.
struct ServerKey {
  std::string Agent;
  std::string Scope;
  std::string Server;
  auto operator<=>(const ServerKey&) const = default;
};

// What may be replaced at an install target. A skill target is hivekit's when
// a lock file records its name, or when it is a link into hivekit's data folder
// or into the resource being installed; an MCP server of an agent's file when a
// lock file records it there. Anything else is the user's and is never lost:
// the install fails naming it, or with `Force` a skill target is first moved,
// and a server's entry first copied, to the run's folder under ~/.hivekit/backup/.
struct TargetPolicy {
  // Whether a lock file records `name` as a resource or sub-skill of hivekit's.
  std::function<bool(std::string_view name)> Recorded;
  // Whether a lock file records the server as hivekit's.
  std::function<bool(const ServerKey& server)> RecordedServer;
  bool Force = false;
  // The folder below ~/.hivekit/backup/ that this run's backups go to, one per
  // agent inside it; the time of the first backup when empty.
  std::string BackupStamp;
};

// The policy under which exactly `names` and `servers` are recorded as
// hivekit's; the run's backup folder is named after the time it is made.
TargetPolicy RecordedNames(std::vector<std::string> names, bool force = false,
                           std::vector<ServerKey> servers = {});

// One folder an install puts at `Target`, from `Source`.
struct Placement {
  std::filesystem::path Source;
  std::filesystem::path Target;
};

// Judges every target before anything is touched; with `policy.Force` moves
// the user's targets to the backup folder of `agent` and returns one line per
// move. A target that already is a copy of what goes there counts as an
// earlier install's. A backup never replaces anything already there. Error:
// the refusal naming the first target that is the user's, or a failed move.
Result<std::vector<std::string>> GuardTargets(const std::vector<Placement>& placements,
                                              const std::filesystem::path& source_dir,
                                              std::string_view agent, const TargetPolicy& policy);

// Installs a "skill" resource rooted at `source_dir` into the agent's skills and
// commands folders of `scope`, as a single skill or a pack of sub-skills, with
// `mode` "symlink" or "copy". Names and every target (under `policy`) are
// checked before anything is touched; the first placement failure ends the
// install and earlier placements stay. Links are made through `links`.
Result<InstallResult> InstallSkill(const std::filesystem::path& source_dir,
                                   const agent::AgentAdapter& adapter, std::string_view scope,
                                   std::string_view mode, const model::PluginJson& manifest,
                                   const TargetPolicy& policy,
                                   const platform::LinkMaker& links = platform::SystemLinks());

// Removes from the agent's skills and commands folders of `scope` each name of
// `previous` that is not in `current`, in `previous` order; one message per
// orphan. Every orphan name is checked before anything is removed.
Result<std::vector<std::string>> CleanupOrphanSkillTargets(const agent::AgentAdapter& adapter,
                                                           std::string_view scope,
                                                           const std::vector<std::string>& previous,
                                                           const std::vector<std::string>& current);

// "sha256-" and the first 16 hex digits of the SHA-256 of the compact JSON
// {"name","version","sourceType","sourceUrl","sourceRepo","sourceRef"} (empty
// source members left out, "<", ">", "&" unescaped). Names the resource's name,
// version and origin, not its content; the source's Path takes no part.
std::string ComputeIntegrity(const model::PluginJson& manifest, const model::LockSource& source);

// --- MCP servers ---

// Supplies the values an MCP resource's userConfig asks for, keyed like the
// environment variables the servers receive. The installer never asks the user
// itself: its caller passes prompt::FillEnvSchema bound to whoever answers the
// run's questions (the terminal, or nobody for -y and the daemon).
using McpValueSource = std::function<Result<std::map<std::string, std::string>>(
    const std::map<std::string, model::UserConfigEntry>& user_config)>;

// The private copy of an MCP resource that its servers run from:
// ~/.hivekit/skillcache/mcp/<name>, apart from the registry's download cache and
// the git clones under skillcache/resources. Refuses a name that ValidateName refuses.
Result<std::filesystem::path> McpCopyDir(std::string_view name);

// The server definitions of the "mcp" resource rooted at `source_dir`: the file
// its manifest's mcpServers names, else its .mcp.json. Refused when a server has
// neither a command nor a URL (mcp::RequireTransport), so that no agent is given
// an entry it cannot load. Errors: that refusal, ReadMcpJson's, a definition
// file outside the resource.
Result<mcp::ServerMap> ReadMcpDefinitions(const std::filesystem::path& source_dir,
                                          const model::PluginJson& manifest);

// Installs every server of an "mcp" resource rooted at `source_dir` into the
// agent's MCP file through the adapter: values taken from `values_for`, the
// private copy refreshed, placeholders pointed at it. A resource with sensitive
// values goes to the user scope. A server of the same name already in the file
// is replaced only when `policy` records it (or, with Force, once its entry is
// backed up). Failures before the first server leave the agent's file
// untouched; servers injected before a failure stay.
Result<InstallResult> InstallMcp(const std::filesystem::path& source_dir,
                                 const agent::AgentAdapter& adapter, std::string_view scope,
                                 const model::PluginJson& manifest, const TargetPolicy& policy,
                                 const McpValueSource& values_for);

}  // namespace hivekit::installer
