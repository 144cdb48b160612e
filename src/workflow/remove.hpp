// Removing a resource end to end, for the remove command and the daemon, and the
// guarded deletion of a skill installation that remove and disable share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "model/model.hpp"
#include "prompt/prompt.hpp"

namespace hivekit::workflow {

// What to remove.
struct RemoveRequest {
  std::string Name;
  std::string Scope = model::kScopeUser;  // whose lock file
  std::string Agent;                      // only this agent's installations; empty: all
  bool Purge = false;                     // also a plugin's data folder
};

// One recorded installation undone, and what could not be.
struct Uninstalled {
  std::string Agent, Scope;
  std::vector<std::string> PluginLines;     // what the plugin store did (a plugin)
  bool SkillFilesRemoved = false;           // a skill's folders went (all of them)
  std::vector<std::string> ServersRemoved;  // an MCP resource's servers taken out, in order
  // Each failure's full text, with what to clean up by hand where it can say.
  std::vector<std::string> Failures;
};

struct RemoveReport {
  std::string Name;
  std::string Agent;                       // as asked
  size_t SubSkills = 0;                    // of the removed skill entry
  bool Cancelled = false;                  // the answer was no: nothing changed
  std::vector<Uninstalled> Installations;  // in the entry's order
  bool EntryDropped = false;  // the whole entry went (else only the agent's installations)
  std::filesystem::path LockPath;
  std::optional<std::string> LockFailure;  // "锁文件更新失败: ...。请手动编辑 <path>"
  // The folder `add --mcp` wrote the server's definition into, deleted with the entry.
  std::optional<std::filesystem::path> DefinitionRemoved;

  // Every failure text: the installations' in order, then the lock file's.
  std::vector<std::string> Failures() const;
};

// Uninstalls `request.Name` from every agent its lock entry in request.Scope
// records (only request.Agent's when given) and drops the entry or that
// agent's installations, under the scope lock; `questions` confirms first.
// Every installation is attempted and every failure reported; once begun,
// `ctx` no longer stops it. Problem: what
// stopped it before anything changed (the scope lock, the lock file, "资源未找到:
// <name>" with the list suggestion, "<name> 未安装到 <agent>", the question).
Outcome<RemoveReport> Remove(const Context& ctx, const RemoveRequest& request,
                             const prompt::Questions& questions);

// The daemon's remove: Remove of `name` from every agent of `scope`, never
// asking. Problem: Remove's, or the failure texts joined by "; ".
Outcome<void> RemoveResource(const Context& ctx, std::string_view name, std::string_view scope);

// Takes `server` out of the agent's MCP file of `scope` (a missing one is no
// failure). The failure's text: "配置清理失败: <why>。请手动从 <file> 中删除
// \"<server>\" 条目".
std::optional<std::string> RemoveServer(const agent::AgentAdapter& adapter, std::string_view server,
                                        std::string_view scope);

// The folder names a skill entry put into an agent: its sub-skills, or the
// resource name alone.
std::vector<std::string> SkillFolderNames(std::string_view name, const model::LockEntry& entry);

// Deletes each of `names` from the agent's skills and commands folders of `scope`
// (links themselves, never their targets). Every name is checked first: one that
// is not a plain folder name - a lock file is shared with a project and may be
// crafted - removes nothing at all. Returns the failures, one text each.
std::vector<std::string> RemoveSkillFolders(const agent::AgentAdapter& adapter,
                                            std::string_view scope,
                                            const std::vector<std::string>& names);

}  // namespace hivekit::workflow
