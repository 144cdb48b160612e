// The remove command's entry for the daemon, and the guarded deletion of a skill
// installation that remove and disable share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "model/model.hpp"

namespace hivekit::cli {

// The daemon's remove hook: uninstalls `name` from every agent of `scope` and
// drops its lock entry, never asking. Error: the command's error message, or
// "操作失败" when the failed result carries none.
Status RemoveResource(const Context& ctx, std::string_view name, std::string_view scope);

namespace internal {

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

}  // namespace internal

}  // namespace hivekit::cli
