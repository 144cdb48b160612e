// Skills, commands and packs: what goes where is planned first, so that every
// name and path is checked before the first target is cleared; then the plan is
// carried out placement by placement.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "base/strings.hpp"
#include "installer/installer.hpp"
#include "installer/internal.hpp"

namespace hivekit::installer {

namespace fs = std::filesystem;
using internal::Exists;

namespace {

constexpr char kSkipSameDir[] =
    "跳过 commands %s(该 agent commands 与 skills 同目录,装 command 会覆盖 skill)";

// One step of an install: a folder to place (if any) and the message added once
// the step is done.
struct Step {
  std::optional<fs::path> src;
  fs::path target;
  std::string message;
};

struct Plan {
  std::vector<Step> steps;
  std::vector<std::string> sub_skills;  // for a pack, in install order
};

struct PackEntry {
  std::string name;  // the sub-skill's folder name in the agent
  fs::path src;
};

// The sub-skill name a declared path stands for: its last element.
std::string SubName(std::string_view path) {
  std::string_view s = TrimSpace(path);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  size_t slash = s.rfind('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

// A declared path, resolved against the resource or inside its conventional
// folder (`folder`/<path>): the first that exists, else the former.
fs::path LookUp(const fs::path& root, std::string_view path, std::string_view folder) {
  fs::path direct = ResolvePath(root, path);
  if (Exists(direct)) return direct;
  fs::path inside = ResolvePath(root, std::string(folder) + "/" + std::string(path));
  return Exists(inside) ? inside : direct;
}

std::string OrDefault(const std::string& s, std::string_view fallback) {
  return std::string(s.empty() ? fallback : std::string_view(s));
}

// Whether the declared skills path is the resource folder itself and that holds
// the SKILL.md: the resource is then one skill in the open skill format (a
// plain folder with its SKILL.md at the top), never a pack named after ".".
bool SkillAtRoot(const fs::path& root, const model::PluginJson& m) {
  if (m.Skills.IsArray()) return false;
  std::string path = m.Skills.FirstPath();
  return !path.empty() && ResolvePath(root, path) == ResolvePath(root, ".") &&
         Exists(root / "SKILL.md");
}

// The folders a pack is made of, and where each sub-skill's commands are.
struct PackLayout {
  std::vector<PackEntry> entries;
  std::function<std::optional<fs::path>(const std::string&)> commands_of;
};

PackLayout ResolvePackEntries(const fs::path& root, const model::PluginJson& m) {
  PackLayout out;
  fs::path commands_path = ResolvePath(root, OrDefault(m.Commands.FirstPath(), "commands"));
  auto from_commands_path = [commands_path](const std::string& name) -> std::optional<fs::path> {
    return commands_path / name;
  };
  auto declared_commands = [&]() -> std::function<std::optional<fs::path>(const std::string&)> {
    if (!m.Commands.IsArray()) return from_commands_path;
    std::map<std::string, fs::path> table;
    for (const std::string& element : m.Commands.Strings())
      table[SubName(element)] = LookUp(root, element, "commands");
    return [table = std::move(table)](const std::string& name) -> std::optional<fs::path> {
      auto it = table.find(name);
      if (it == table.end()) return std::nullopt;
      return it->second;
    };
  };

  if (m.Skills.IsArray()) {
    for (const std::string& element : m.Skills.Strings()) {
      std::string name = SubName(element);
      if (name.empty()) continue;
      out.entries.push_back({name, LookUp(root, element, "skills")});
    }
    out.commands_of = declared_commands();
    return out;
  }

  if (SkillAtRoot(root, m)) return out;
  std::string path = OrDefault(m.Skills.FirstPath(), "skills");
  fs::path found = LookUp(root, path, "skills");
  std::error_code ec;
  if (fs::is_directory(found, ec) && Exists(found / "SKILL.md")) {
    out.entries.push_back({SubName(path), found});
    out.commands_of = declared_commands();
    return out;
  }

  if (Exists(found / m.Name) || Exists(commands_path / m.Name)) return out;
  std::vector<std::string> names;
  for (fs::directory_iterator it(found, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // Only real folders: a link in a downloaded resource must not pull in
    // whatever it points to.
    if (it->symlink_status(type_ec).type() == fs::file_type::directory)
      names.push_back(it->path().filename().string());
  }
  if (ec) return out;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) out.entries.push_back({name, found / name});
  out.commands_of = from_commands_path;
  return out;
}

// The pack road; no plan when the resource is no pack or no sub-skill exists.
Result<std::optional<Plan>> PlanPack(const fs::path& root, const model::PluginJson& m,
                                     const fs::path& skills, const fs::path& commands) {
  PackLayout layout = ResolvePackEntries(root, m);
  if (layout.entries.empty()) return std::optional<Plan>();
  for (const PackEntry& entry : layout.entries) HK_TRY(ValidateName(entry.name));

  Plan plan;
  for (const PackEntry& entry : layout.entries) {
    if (!Exists(entry.src)) {
      plan.steps.push_back(
          {std::nullopt, {}, "跳过声明但不存在的 sub-skill 路径 " + entry.src.string()});
      continue;
    }
    fs::path skill_target = skills / entry.name;
    plan.steps.push_back(
        {entry.src, skill_target,
         Sprintf("已安装 sub-skill %s 到 %s", entry.name.c_str(), skill_target.c_str())});
    plan.sub_skills.push_back(entry.name);

    std::optional<fs::path> cmd = layout.commands_of(entry.name);
    if (!cmd || !Exists(*cmd)) continue;
    fs::path cmd_target = commands / entry.name;
    if (cmd_target == skill_target) {
      plan.steps.push_back({std::nullopt, {}, Sprintf(kSkipSameDir, entry.name.c_str())});
      continue;
    }
    plan.steps.push_back(
        {*cmd, cmd_target,
         Sprintf("已安装 commands %s 到 %s", entry.name.c_str(), cmd_target.c_str())});
  }
  if (plan.sub_skills.empty()) return std::optional<Plan>();
  return std::optional<Plan>(std::move(plan));
}

// `<path>/<name>` when that exists, else the path itself.
fs::path NamedOrSelf(const fs::path& path, const std::string& name) {
  return Exists(path / name) ? path / name : path;
}

Plan PlanSingle(const fs::path& root, const model::PluginJson& m, const fs::path& skills,
                const fs::path& commands) {
  Plan plan;
  const std::string& name = m.Name;
  fs::path skill_target = skills / name;
  fs::path cmd_target = commands / name;
  auto place_commands = [&](const fs::path& src) {
    if (cmd_target == skill_target)
      plan.steps.push_back({std::nullopt, {}, Sprintf(kSkipSameDir, name.c_str())});
    else
      plan.steps.push_back({src, cmd_target, "已安装 commands 到 " + cmd_target.string()});
  };

  std::string skills_path = m.Skills.FirstPath();
  if (!skills_path.empty()) {
    fs::path src = SkillAtRoot(root, m) ? root : NamedOrSelf(ResolvePath(root, skills_path), name);
    plan.steps.push_back({src, skill_target, "已安装 skills 到 " + skill_target.string()});
  }
  if (m.Commands.IsPresent())
    for (const std::string& path : m.Commands.Strings())
      place_commands(NamedOrSelf(ResolvePath(root, path), name));
  if (!skills_path.empty() || m.Commands.IsPresent()) return plan;

  // The folder named after the resource wins over the whole folder.
  auto first_existing = [](fs::path named, fs::path whole) -> std::optional<fs::path> {
    if (Exists(named)) return named;
    if (Exists(whole)) return whole;
    return std::nullopt;
  };
  if (auto src = first_existing(root / "skills" / name, root / "skills"))
    plan.steps.push_back({*src, skill_target, "已安装 skills 到 " + skill_target.string()});
  if (auto src = first_existing(root / "commands" / name, root / "commands")) place_commands(*src);
  return plan;
}

// Whether a Claude plugin manifest sits in `dir` or in a folder above its real path.
bool BelowPluginManifest(const fs::path& dir) {
  std::error_code ec;
  fs::path at = fs::canonical(dir, ec);
  if (ec) return false;
  for (;; at = at.parent_path()) {
    if (fs::exists(at / ".claude-plugin" / "plugin.json", ec)) return true;
    if (at == at.parent_path()) return false;
  }
}

// Carries the plan out; the mode of every placement in order. An agent that
// would list a linked skill under its plugin's name gets a copy of it instead,
// which it lists under the skill's own.
Result<std::vector<std::string>> Execute(const Plan& plan, std::string_view mode,
                                         const agent::AgentAdapter& adapter,
                                         const platform::LinkMaker& links,
                                         std::vector<std::string>& messages) {
  const bool copy_below_manifest =
      mode == model::kInstallModeSymlink && adapter.Definition().PrefixesSkillsBelowManifests;
  bool told = false;
  std::vector<std::string> modes;
  for (const Step& step : plan.steps) {
    if (step.src) {
      std::string_view step_mode = mode;
      if (copy_below_manifest && BelowPluginManifest(*step.src)) {
        step_mode = model::kInstallModeCopy;
        if (!std::exchange(told, true))
          messages.push_back(
              Sprintf("%s 会给链接到 Plugin 目录内的 skill 加上 Plugin 名前缀，已改为复制",
                      adapter.Definition().DisplayName.c_str()));
      }
      HK_TRY_ASSIGN(auto used, InstallWithMode(*step.src, step.target, step_mode, links));
      modes.push_back(used);
    }
    messages.push_back(step.message);
  }
  return modes;
}

}  // namespace

Result<InstallResult> InstallSkill(const fs::path& source_dir, const agent::AgentAdapter& adapter,
                                   std::string_view scope, std::string_view mode,
                                   const model::PluginJson& manifest, const TargetPolicy& policy,
                                   const platform::LinkMaker& links) {
  HK_TRY(ValidateName(manifest.Name));
  fs::path skills = adapter.GetSkillsDir(scope);
  fs::path commands = adapter.GetCommandsDir(scope);

  HK_TRY_ASSIGN(auto pack, PlanPack(source_dir, manifest, skills, commands));
  bool is_pack = pack.has_value();
  Plan plan = is_pack ? std::move(*pack) : PlanSingle(source_dir, manifest, skills, commands);
  for (const Step& step : plan.steps)
    if (step.src) HK_TRY(internal::CheckInsideResource(source_dir, *step.src));

  std::vector<Placement> placements;
  for (const Step& step : plan.steps)
    if (step.src) placements.push_back({*step.src, step.target});
  InstallResult result;
  HK_TRY_ASSIGN(result.Messages, GuardTargets(placements, source_dir, adapter.Name(), policy));
  HK_TRY_ASSIGN(auto modes, Execute(plan, mode, adapter, links, result.Messages));

  std::string used(mode);
  if (is_pack) {
    if (std::find(modes.begin(), modes.end(), model::kInstallModeCopy) != modes.end())
      used = model::kInstallModeCopy;
    result.Messages.push_back(Sprintf(
        "已安装 skill pack %s 到 %s (%s, %s, %zu 个 sub-skill)", manifest.Name.c_str(),
        adapter.Name().c_str(), std::string(scope).c_str(), used.c_str(), plan.sub_skills.size()));
    result.SubSkills = plan.sub_skills;
  } else {
    if (!modes.empty()) used = modes.back();
    result.Messages.push_back(Sprintf("已安装 skill %s 到 %s (%s, %s)", manifest.Name.c_str(),
                                      adapter.Name().c_str(), std::string(scope).c_str(),
                                      used.c_str()));
  }
  result.Scope = std::string(scope);
  result.Installation.Agent = adapter.Name();
  result.Installation.Mode = used;
  result.Installation.Scope = result.Scope;
  return result;
}

Result<std::vector<std::string>> CleanupOrphanSkillTargets(
    const agent::AgentAdapter& adapter, std::string_view scope,
    const std::vector<std::string>& previous, const std::vector<std::string>& current) {
  std::vector<std::string> orphans;
  for (const std::string& name : previous)
    if (std::find(current.begin(), current.end(), name) == current.end()) orphans.push_back(name);
  // The previous names come from a lock file; a crafted one must not get any
  // removal started.
  for (const std::string& orphan : orphans)
    if (auto s = ValidateName(orphan); !s) return Wrap("remove orphan skill " + orphan, s.error());

  std::vector<std::string> messages;
  fs::path skills = adapter.GetSkillsDir(scope);
  fs::path commands = adapter.GetCommandsDir(scope);
  for (const std::string& orphan : orphans) {
    if (auto s = RemoveInstalled(skills, orphan); !s)
      return Wrap("remove orphan skill " + orphan, s.error());
    if (auto s = RemoveInstalled(commands, orphan); !s)
      return Wrap("remove orphan command " + orphan, s.error());
    messages.push_back(Sprintf("已清理孤儿 sub-skill %s (%s/%s)", orphan.c_str(),
                               adapter.Name().c_str(), std::string(scope).c_str()));
  }
  return messages;
}

}  // namespace hivekit::installer
