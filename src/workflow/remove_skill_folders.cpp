/*
 * Works out which folders a skill entry owns and deletes them from an agent, in two passes: all
 * names are validated, then each is removed from the skills folder and the commands folder.
 */
#include "installer/installer.hpp"
#include "workflow/remove.hpp"

namespace hivekit::workflow {

std::vector<std::string> SkillFolderNames(std::string_view name, const model::LockEntry& entry) {
  if (!entry.SubSkills.empty()) return entry.SubSkills;
  return {std::string(name)};
}

std::vector<std::string> RemoveSkillFolders(const agent::AgentAdapter& adapter,
                                            std::string_view scope,
                                            const std::vector<std::string>& names) {
  std::vector<std::string> failures;
  // Does not stop at the first bad name, so the caller gets a text for every one of them.
  for (const std::string& name : names)
    if (auto valid = installer::ValidateName(name); !valid)
      failures.push_back(valid.error().message());
  if (!failures.empty()) return failures;

  const std::filesystem::path commands = adapter.GetCommandsDir(scope);
  // Both places are tried for each name whatever failed before, so two names can return up to four
  // failures.
  for (const std::string& name : names) {
    if (auto removed = adapter.RemoveSkill(name, scope); !removed)
      failures.push_back(removed.error().message());
    if (auto removed = installer::RemoveInstalled(commands, name); !removed)
      failures.push_back(removed.error().message());
  }
  return failures;
}

}  // namespace hivekit::workflow
