// What publish verifies and fixes before a package leaves the machine: its
// arguments, the required manifest fields, the checks of each resource type,
// the component paths Claude Code insists on, and the sub-skills that would
// install but never be found.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.hpp"
#include "model/model.hpp"
#include "tarx/tarx.hpp"

namespace hivekit::cli::publish {

// publish's own options.
inline constexpr Option kPublishOptions[] = {
    {"--type", "", "显式声明资源类型(不传则按包内组件结构推断)", "skill|plugin|mcp"},
    {"--dry-run", "", "仅校验与预览,不实际发布"},
    {"--release-note", "<文本>", "本次更新说明(可重复,每条一行;不传则无更新说明)"},
    {"--release-note-file", "<path>",
     "读文件全文作为一条更新说明(换行保留;可与 --release-note 并用合并)"},
    {"--set-version", "<版本>",
     "只有 SKILL.md 的目录要发布的版本(不传则取 front matter 的 metadata.version)"},
};

struct PublishArgs {
  bool DryRun = false;
  std::string Type;
  std::vector<std::string> ReleaseNotes;  // in argument order
  std::string ReleaseNoteFile;            // the last one given
  std::string Version;                    // --set-version: for a folder without a manifest
};

// Reads --dry-run, --type, --release-note, --release-note-file and
// --set-version (each with a separate or an attached "=" value); anything else
// is ignored, and so is an option missing its value at the end.
PublishArgs ParsePublishArgs(const std::vector<std::string>& args);

// The findings as one indented list: "  - " before each, line feeds between.
std::string IndentErrors(const std::vector<std::string>& errors);

// Empty name, version, description or author name.
std::vector<std::string> ValidateRequiredFields(const model::PluginJson& manifest);

// The checks of `type` on the folder: an MCP package needs a non-empty server
// list, a skill package a skills/ with a skill or a commands/ folder.
std::vector<std::string> ValidateTypeSpecific(std::string_view type,
                                              const std::filesystem::path& dir,
                                              const model::PluginJson& manifest);

// Why Claude Code would refuse or half-load the plugin: declared agents, a
// repeated standard hooks file, component paths that are missing, not folders
// or outside the package, or no component at all.
std::vector<std::string> ValidatePluginManifest(const std::filesystem::path& dir,
                                                const model::PluginJson& manifest);

// Names of the pack's sub-skill folders that hold no SKILL.md.
std::vector<std::string> FindIncompleteSubSkills(const std::filesystem::path& dir,
                                                 const model::PluginJson& manifest);

// One warning per SKILL.md of the package's skills (each declared sub-skill's,
// else the skills folder's own and its immediate subfolders') that agents would
// not load: front matter without name or description, or unreadable. Each names
// the file by its path in the package.
std::vector<std::string> CheckSkillFrontMatter(const std::filesystem::path& dir,
                                               const model::PluginJson& manifest);

// The packages' own server lists: .mcp.json, the files the manifest's
// mcpServers names and servers written into the manifest itself, each named as
// a message names it (".mcp.json", "plugin.json 的 mcpServers"). Lists that are
// missing or cannot be read are left to the type checks.
struct ServerList {
  std::string Where;
  model::ordered_json Servers;  // server name -> definition as written
};
std::vector<ServerList> PackageServerLists(const std::filesystem::path& dir,
                                           const model::PluginJson& manifest);

// What the package names inside itself that its archive would leave out, so
// that a server or hook could not run where it is installed: every path its
// servers (command, args, env, cwd) or its hooks name through
// ${CLAUDE_PLUGIN_ROOT}, and the list and hook files the manifest names. A path
// is missing when it exists but is not among `packed` (PackedPaths under
// `rules`), or does not exist and `rules` would not pack it once it did; one
// that a kept folder may yet receive at run time is not. One finding per path:
// "<path>: <where>（不会被打进发布包）".
std::vector<std::string> FindUnpackedReferences(const std::filesystem::path& dir,
                                                const model::PluginJson& manifest,
                                                tarx::PackRules rules,
                                                const std::vector<std::string>& packed);

// The component members whose paths need an explicit "./", each as the
// member's new value, and one note per changed member.
struct PathFixes {
  std::vector<std::pair<std::string, model::ordered_json>> Members;
  std::vector<std::string> Notes;  // "skills: [a] → [./a]"
};
PathFixes NormalizePluginPaths(const model::PluginJson& manifest);

}  // namespace hivekit::cli::publish
