// Removing a resource end to end, for the remove command and the daemon, and the
// guarded deletion of a skill installation that remove and disable share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "model/model.hpp"
#include "model/result.hpp"

namespace hivekit::workflow {

// Uninstalls `name` from every agent its lock entry in opts.Scope records (only
// opts.Agent's when given) and drops the entry or that agent's installations,
// under the scope lock; asks first unless opts.Yes. Every failure is reported,
// with what to clean up by hand. `purge` also deletes a plugin's data folder.
model::CommandResult Remove(const Context& ctx, const std::string& name, bool purge,
                            const model::GlobalOptions& opts);

// The daemon's remove hook: Remove of `name` from every agent of `scope`,
// never asking. Error: the failed result's error message, or
// "操作失败" when the failed result carries none.
Status RemoveResource(const Context& ctx, std::string_view name, std::string_view scope);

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
