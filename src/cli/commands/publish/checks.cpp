/*
 * Checks a package folder and its parsed plugin.json before publishing, and works out how the
 * manifest's paths should be rewritten. The checks return their findings as lists of text, where
 * an empty list means nothing was found, so a caller can show several problems at once. Path
 * comparisons rest on NormalizePath, which makes different spellings of one path equal.
 * FindUnpackedReferences builds on PackageServerLists and compares the paths named in
 * configuration with the list of packed entries, so it needs that list first. NormalizePluginPaths
 * changes nothing itself and only returns replacement members with notes.
 */
#include "cli/commands/publish/checks.hpp"

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/jsondepth.hpp"
#include "base/strings.hpp"
#include "cli/commands/publish/manifest.hpp"
#include "fsx/fsx.hpp"
#include "marketplace/marketplace.hpp"
#include "mcp/mcp.hpp"
#include "restype/restype.hpp"

namespace hivekit::cli::publish {

namespace {

namespace fs = std::filesystem;

// Uses the error-code overload, so a path that cannot be examined counts as absent instead of
// throwing. IsDir below does the same.
bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool IsDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A component path in the package's own terms: forward slashes, "." and ".."
// folded, no trailing slash.
std::string NormalizePath(std::string_view path) {
  // Purely textual, so the path need not exist: "./skills/../hooks/hooks.json" becomes
  // "hooks/hooks.json" and ".\skills\" becomes "skills". The length test in the loop keeps a lone
  // "/" from being stripped to nothing.
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string clean = fs::path(p).lexically_normal().generic_string();
  while (clean.size() > 1 && clean.ends_with('/')) clean.pop_back();
  return clean;
}

// Whether a manifest member declares anything: a non-empty string, or a list or
// object with at least one element.
bool Declares(const model::FlexField& f) {
  switch (f.kind()) {
    case model::FlexField::Kind::kAbsent:
      return false;
    case model::FlexField::Kind::kString:
      return !f.FirstPath().empty();
    case model::FlexField::Kind::kList:
    case model::FlexField::Kind::kObject: {
      // Parsed without exceptions: broken text yields a discarded value, which counts as declaring
      // nothing. Only the number of elements matters, so a list holding one empty string still
      // declares something.
      auto v = nlohmann::json::parse(f.Raw(), nullptr, false);
      return !v.is_discarded() && !v.empty();
    }
  }
  return false;
}

// Refuses paths that could make Claude Code read outside the published folder.
std::string CheckContainedPath(std::string_view path, std::string_view member) {
  // Returns the complaint, or an empty string when the path is acceptable. The ".." test works on
  // the folded path, so "a/../b" passes as "b" while "a/../../b" becomes "../b" and is refused.
  // The absolute test looks at both the original and the folded form, since a leading backslash
  // becomes "/" only after folding.
  std::string m(member);
  if (path.empty()) return m + " 含空路径声明";
  std::string norm = NormalizePath(path);
  if (fs::path(path).is_absolute() || path.starts_with("~") || norm.starts_with("/"))
    return m + " 不允许绝对路径: " + std::string(path);
  if (norm == ".." || norm.starts_with("../"))
    return m + " 不允许越出发布目录: " + std::string(path);
  return {};
}

bool IsStandardHooksPath(std::string_view path) {
  return NormalizePath(path) == "hooks/hooks.json";
}

std::string BracketList(const std::vector<std::string>& items) {
  return "[" + Join(items, " ") + "]";
}

// `path` as a path below the package folder ("a/b"), or empty for the folder
// itself, a path outside it and an absolute one: those are no archive entries.
std::string InsidePackage(std::string_view path) {
  // Applies limits like those of CheckContainedPath but drops the path silently, because its
  // callers collect candidates and do not report errors. The result is already normalised and can
  // be compared directly with other results.
  if (path.empty() || path.starts_with('/') || path.starts_with('~')) return {};
  std::string norm = NormalizePath(path);
  if (norm == "." || norm == ".." || norm.starts_with("../") || norm.starts_with('/')) return {};
  return norm;
}

Result<model::ordered_json> ReadJsonFile(const fs::path& file) {
  HK_TRY_ASSIGN(auto text, fsx::ReadFile(file));
  // The depth is checked on the raw text before a tree is built; EachString later recurses once
  // for each nesting level of that tree.
  HK_TRY(jsonraw::CheckDepth(text));
  auto doc = model::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Fail("not JSON");
  return doc;
}

// The manifest's paths for a component given as files (a path or a list of
// them), below the package folder; none when it is written inline.
std::vector<std::string> DeclaredFiles(const model::FlexField& field) {
  // Paths outside the package are left out without a message, so the result can be shorter than
  // the manifest's list.
  std::vector<std::string> out;
  for (const std::string& p : field.Strings())
    if (std::string rel = InsidePackage(p); !rel.empty()) out.push_back(rel);
  return out;
}

constexpr std::string_view kRootPlaceholder = "CLAUDE_PLUGIN_ROOT";

// The paths below the package that `text` names through the resource root,
// written "${CLAUDE_PLUGIN_ROOT}/..." or, in a hook's shell command,
// "$CLAUDE_PLUGIN_ROOT/...". A path ends where a shell or a path list would end
// it: a blank, a quote, ":", ";", ",", "|", "&", "<", ">", "(", ")".
std::vector<std::string> RootedPaths(std::string_view text) {
  // For "node ${CLAUDE_PLUGIN_ROOT}/bin/run.js --x" the "$" is at 5, the name starts at 7 and ends
  // at 25, the brace moves `end` to 26, and the text from 27 up to the blank is "bin/run.js". The
  // search resumes just after each "$", so one string can yield several paths, as in
  // "$CLAUDE_PLUGIN_ROOT/a:$CLAUDE_PLUGIN_ROOT/b".
  std::vector<std::string> out;
  for (size_t at = text.find('$'); at != std::string_view::npos; at = text.find('$', at + 1)) {
    size_t name = at + 1;
    bool braced = name < text.size() && text[name] == '{';
    if (braced) ++name;
    // `name` is at most text.size(), where substr gives an empty view instead of throwing, so a
    // "$" or "${" at the very end is simply passed over.
    if (text.substr(name, kRootPlaceholder.size()) != kRootPlaceholder) continue;
    size_t end = name + kRootPlaceholder.size();
    if (braced) {
      if (end >= text.size() || text[end] != '}') continue;
      ++end;
    }
    // Requiring the slash also rules out longer variable names that merely begin with the
    // placeholder, and the bare root, which names no entry.
    if (end >= text.size() || text[end] != '/') continue;
    size_t stop = text.find_first_of(" \t\r\n\"'`:;,|&<>()", end);
    std::string rel = InsidePackage(text.substr(
        end + 1, stop == std::string_view::npos ? std::string_view::npos : stop - end - 1));
    if (!rel.empty()) out.push_back(std::move(rel));
  }
  return out;
}

// Every string inside `value`, members' values and list elements alike.
void EachString(const model::ordered_json& value, const std::function<void(std::string_view)>& f) {
  // Numbers, booleans, null and a discarded document match neither branch, so a failed parse can
  // be passed in and yields no strings. Member names are not visited.
  if (value.is_string()) {
    f(value.get_ref<const std::string&>());
  } else if (value.is_structured()) {
    for (const auto& child : value) EachString(child, f);
  }
}

// The parts of a server definition that name what it runs.
void EachLaunchString(const model::ordered_json& server,
                      const std::function<void(std::string_view)>& f) {
  if (!server.is_object()) return;
  // Other members of the definition are ignored, and a listed member that is missing is skipped.
  // "args" and "env" are walked down to their strings by EachString.
  for (const char* key : {"command", "args", "env", "cwd"})
    if (auto it = server.find(key); it != server.end()) EachString(*it, f);
}

}  // namespace

// Gathers server lists in a fixed order: those written inline in the manifest, then .mcp.json,
// then the files the manifest names. `Where` keeps the origin of each list for later messages.
std::vector<ServerList> PackageServerLists(const fs::path& dir, const model::PluginJson& manifest) {
  std::vector<ServerList> lists;
  auto add = [&](std::string where, const model::ordered_json& doc) {
    if (const model::ordered_json* servers = mcp::ServerListOf(doc))
      lists.push_back({std::move(where), *servers});
  };
  std::vector<std::string> files = DeclaredFiles(manifest.McpServers);
  if (manifest.McpServers.kind() == model::FlexField::Kind::kObject) {
    auto inline_servers = model::ordered_json::parse(manifest.McpServers.Raw(), nullptr, false);
    add("plugin.json 的 mcpServers", inline_servers);
  }
  // The default file is read even when the manifest does not name it. DeclaredFiles has normalised
  // the names, so a declared "./.mcp.json" is recognised here and not read twice.
  if (std::find(files.begin(), files.end(), ".mcp.json") == files.end())
    files.insert(files.begin(), ".mcp.json");
  // A file that is missing, unreadable or not JSON is passed over, and so is a document in which
  // ServerListOf finds no list.
  for (const std::string& file : files)
    if (auto doc = ReadJsonFile(dir / file)) add(file, *doc);
  return lists;
}

// Works in two passes: it first collects each path named by server definitions and hooks, then
// reports those the package will not contain. The paths in `named` are relative and normalised, so
// `packed` must use the same spelling for the comparison to match.
std::vector<std::string> FindUnpackedReferences(const fs::path& dir,
                                                const model::PluginJson& manifest,
                                                tarx::PackRules rules,
                                                const std::vector<std::string>& packed) {
  // path -> where it is named, in the order first met
  std::vector<std::pair<std::string, std::string>> named;
  // A path named in several places is reported once, with the place that was met first.
  auto note = [&](const std::string& path, const std::string& where) {
    auto same = [&](const auto& n) { return n.first == path; };
    if (std::find_if(named.begin(), named.end(), same) == named.end())
      named.emplace_back(path, where);
  };
  auto note_rooted = [&](const std::string& where) {
    // `where` is captured by value because callers pass temporary strings, while `note` can be a
    // reference since the callback is used only inside this function.
    return [&note, where](std::string_view text) {
      for (const std::string& path : RootedPaths(text)) note(path, where);
    };
  };

  for (const std::string& file : DeclaredFiles(manifest.McpServers))
    note(file, "plugin.json 的 mcpServers");
  for (const ServerList& list : PackageServerLists(dir, manifest))
    for (const auto& [name, server] : list.Servers.items())
      EachLaunchString(server, note_rooted(list.Where + " 的 server \"" + name + "\""));

  std::vector<std::string> hook_files = DeclaredFiles(manifest.Hooks);
  for (const std::string& file : hook_files) note(file, "plugin.json 的 hooks");
  // Inline hooks hold commands instead of file names, so their strings are searched for rooted
  // paths.
  if (manifest.Hooks.kind() == model::FlexField::Kind::kObject)
    EachString(model::ordered_json::parse(manifest.Hooks.Raw(), nullptr, false),
               note_rooted("plugin.json 的 hooks"));
  // Added after the declared files were noted, so the default file is searched for paths but is
  // not itself treated as something the manifest names.
  if (std::find(hook_files.begin(), hook_files.end(), "hooks/hooks.json") == hook_files.end())
    hook_files.insert(hook_files.begin(), "hooks/hooks.json");
  for (const std::string& file : hook_files)
    if (auto doc = ReadJsonFile(dir / file)) EachString(*doc, note_rooted(file));

  std::vector<std::string> findings;
  for (const auto& [path, where] : named) {
    // A folder counts as packed when its entry is listed with a trailing slash.
    if (std::find(packed.begin(), packed.end(), path) != packed.end() ||
        std::find(packed.begin(), packed.end(), path + "/") != packed.end())
      continue;
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as
    // present.
    bool exists = fs::symlink_status(dir / path, ec).type() != fs::file_type::not_found;
    // A missing path is passed over if the pack rules would have kept it, because packing is then
    // not what leaves it out. A missing path that the rules exclude is still reported, as is one
    // that exists but was not packed.
    if (!exists && tarx::RulesKeep(rules, path)) continue;
    findings.push_back(std::string(path).append(": ").append(where).append("（不会被打进发布包）"));
  }
  return findings;
}

PublishArgs ParsePublishArgs(const std::vector<std::string>& args) {
  CommandArgs read = ParseCommandArgs(kPublishOptions, args);
  PublishArgs parsed;
  parsed.DryRun = read.Has("--dry-run");
  parsed.Type = read.Last("--type").value_or("");
  // Release notes may be given repeatedly and are all kept; for the other options with a value the
  // last one wins.
  parsed.ReleaseNotes = read.All("--release-note");
  parsed.ReleaseNoteFile = read.Last("--release-note-file").value_or("");
  parsed.Version = read.Last("--set-version").value_or("");
  return parsed;
}

std::string IndentErrors(const std::vector<std::string>& errors) {
  std::vector<std::string> lines;
  lines.reserve(errors.size());
  for (const std::string& e : errors) lines.push_back("  - " + e);
  return Join(lines, "\n");
}

std::vector<std::string> ValidateRequiredFields(const model::PluginJson& manifest) {
  std::vector<std::string> errors;
  if (manifest.Name.empty()) errors.push_back("name 不能为空");
  if (manifest.Version.empty()) errors.push_back("version 不能为空");
  if (manifest.Description.empty()) errors.push_back("description 不能为空");
  if (manifest.Author.Name.empty()) errors.push_back("author.name 不能为空");
  return errors;
}

std::vector<std::string> ValidateTypeSpecific(std::string_view type, const fs::path& dir,
                                              const model::PluginJson& manifest) {
  std::vector<std::string> errors;
  if (type == model::kResourceTypeMcp) {
    // An empty first path selects the default .mcp.json in the package folder.
    std::string rel = manifest.McpServers.FirstPath();
    fs::path file = dir / (rel.empty() ? ".mcp.json" : rel);
    if (!Exists(file)) {
      errors.push_back(".mcp.json 不存在: " + file.string());
      return errors;
    }
    auto text = fsx::ReadFile(file);
    // A failed read or depth check leaves a null document, which the object test below reports
    // with the same message as broken JSON.
    auto doc = text && jsonraw::CheckDepth(*text)
                   ? nlohmann::ordered_json::parse(*text, nullptr, false)
                   : nlohmann::ordered_json();
    if (!text || doc.is_discarded() || !doc.is_object()) {
      errors.push_back(".mcp.json 解析失败");
      return errors;
    }
    auto wrapped = doc.find("mcpServers");
    const nlohmann::ordered_json* servers = mcp::ServerListOf(doc);
    // Separates a wrong shape from an empty one: an "mcpServers" member that is present and not
    // null, but gives no list, is a parse failure, while a missing, null or empty list is reported
    // as empty.
    if (servers == nullptr && wrapped != doc.end() && !wrapped->is_null()) {
      errors.push_back(".mcp.json 解析失败");
    } else if (servers == nullptr || servers->empty()) {
      errors.push_back(".mcp.json 中 mcpServers 为空");
    }
  } else if (type == model::kResourceTypeSkill && !restype::IsSkillFolder(dir, manifest)) {
    bool skills = IsDir(dir / "skills");
    bool commands = IsDir(dir / "commands");
    if (!skills && !commands) {
      errors.push_back("skills/ 或 commands/ 目录不存在（至少需要一个）");
    } else if (skills && !commands) {
      bool found = false;
      std::error_code ec;
      // Looks only at direct subfolders and stops at the first one with a SKILL.md. A skills
      // folder that cannot be read ends the loop and is reported as having none.
      for (fs::directory_iterator it(dir / "skills", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && Exists(it->path() / "SKILL.md")) {
          found = true;
          break;
        }
      }
      if (!found)
        errors.push_back(
            "skills/ 目录下未找到 SKILL.md（纯 skill 包必须提供;命令包请提供 commands/）");
    }
  }
  return errors;
}

std::vector<std::string> ValidatePluginManifest(const fs::path& dir,
                                                const model::PluginJson& manifest) {
  std::vector<std::string> errors;
  if (Declares(manifest.Agents))
    errors.push_back(
        "plugin.json 不得声明 agents 字段 —— agents/ 目录由 Claude Code 自动发现，声明它会让该 "
        "Plugin 的 Agent 完全不加载；请删除该字段（agents/ 目录本身保留）");
  for (const std::string& p : manifest.Hooks.Strings()) {
    // Compared in normalised form, so "./hooks/hooks.json" is caught as well. This comes before
    // the containment check, which would accept the path.
    if (IsStandardHooksPath(p)) {
      errors.push_back("plugin.json 不得声明 hooks: " + Quote(p) +
                       " —— 标准路径 hooks/hooks.json 由 Claude Code "
                       "自动加载，重复声明会触发 Duplicate hooks file detected 导致 Hook "
                       "失效；请删除该字段");
    } else if (std::string e = CheckContainedPath(p, "hooks"); !e.empty()) {
      errors.push_back(e);
    }
  }
  for (const auto& [member, field] :
       {std::pair{"skills", &manifest.Skills}, std::pair{"commands", &manifest.Commands}}) {
    for (const std::string& p : field->Strings()) {
      if (std::string e = CheckContainedPath(p, member); !e.empty()) {
        errors.push_back(e);
        // A refused path is not looked up on disk, so each path gets at most one message.
        continue;
      }
      fs::path target = dir / NormalizePath(p);
      if (!Exists(target)) {
        errors.push_back(std::string(member) + " 声明的路径不存在: " + p);
      } else if (!IsDir(target)) {
        errors.push_back(std::string(member) + " 应指向目录，但 " + p + " 是文件");
      }
    }
  }
  // An existing skills, commands or agents folder is enough, whatever it holds. A declared agents
  // member counts too, although it was refused above, so that mistake does not also produce the
  // message about missing components.
  bool any = Declares(manifest.Skills) || Declares(manifest.Commands) ||
             Declares(manifest.Agents) || Declares(manifest.Hooks) || Exists(dir / "skills") ||
             Exists(dir / "commands") || Exists(dir / "agents") ||
             Exists(dir / "hooks" / "hooks.json");
  if (!any)
    errors.push_back(
        "未找到任何 Plugin 组件（skills/、commands/、agents/、hooks/hooks.json 至少需要一个）");
  return errors;
}

std::vector<std::string> FindIncompleteSubSkills(const fs::path& dir,
                                                 const model::PluginJson& manifest) {
  std::vector<std::string> missing;
  if (manifest.Skills.IsArray()) {
    for (const std::string& p : manifest.Skills.Strings()) {
      if (p.empty()) continue;
      fs::path sub = fs::path(p).is_absolute() ? fs::path(p) : dir / p;
      // A listed folder that does not exist is ignored here, since ValidatePluginManifest reports
      // it.
      if (Exists(sub) && !Exists(sub / "SKILL.md")) {
        // Normalising removes a trailing slash, without which filename() would be empty:
        // "./skills/foo/" gives "foo".
        std::string norm = NormalizePath(p);
        missing.push_back(fs::path(norm).filename().string());
      }
    }
    return missing;
  }
  std::string first = manifest.Skills.FirstPath();
  fs::path skills_dir = first.empty()                   ? dir / "skills"
                        : fs::path(first).is_absolute() ? fs::path(first)
                                                        : dir / first;
  std::error_code ec;
  fs::directory_iterator it(skills_dir, ec);
  // A missing or unreadable skills folder has no incomplete skills to report.
  if (ec) return missing;
  std::vector<std::string> names;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // A folder that is itself the skill, or that holds it by the package's
    // name, is a single skill rather than a pack.
    if (name == manifest.Name || name == "SKILL.md") return {};
    // A separate error code keeps one entry that cannot be examined from ending the walk over the
    // others.
    std::error_code dir_ec;
    if (it->is_directory(dir_ec) && !Exists(it->path() / "SKILL.md")) names.push_back(name);
  }
  // `missing` is still empty here, so names from a walk that broke off are dropped instead of
  // being reported as a full list.
  if (ec) return missing;
  // Directory order is unspecified, so sorting keeps the report the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

// Finds the skill files first and then reads each one, giving at most one warning per file.
// Folders without a SKILL.md are passed over here; FindIncompleteSubSkills deals with those.
std::vector<std::string> CheckSkillFrontMatter(const fs::path& dir,
                                               const model::PluginJson& manifest) {
  // Each file as the package names it, for the warning.
  std::vector<std::string> files;
  auto add_if_skill = [&](const std::string& folder) {
    std::string file = NormalizePath(folder + "/SKILL.md");
    fs::path on_disk = fs::path(file).is_absolute() ? fs::path(file) : dir / file;
    std::error_code ec;
    if (fs::is_regular_file(on_disk, ec)) files.push_back(file);
  };
  if (manifest.Skills.IsArray()) {
    // A list names the skill folders themselves, so their subfolders are not searched.
    for (const std::string& p : manifest.Skills.Strings())
      if (!p.empty()) add_if_skill(p);
  } else {
    std::string first = manifest.Skills.FirstPath();
    std::string folder = first.empty() ? "skills" : first;
    // A single path may be one skill or a folder of skills, so the folder itself is tried before
    // its direct subfolders.
    add_if_skill(folder);
    fs::path on_disk = fs::path(folder).is_absolute() ? fs::path(folder) : dir / folder;
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(on_disk, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code dir_ec;
      if (it->is_directory(dir_ec)) names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
      add_if_skill(std::string(folder).append("/").append(name));
  }

  constexpr char kNotLoaded[] = " —— Agent 不会加载这个 Skill";
  std::vector<std::string> warnings;
  for (const std::string& file : files) {
    fs::path on_disk = fs::path(file).is_absolute() ? fs::path(file) : dir / file;
    auto front = marketplace::ReadSkillFrontMatter(on_disk);
    if (!front) {
      warnings.push_back(front.error().message() + kNotLoaded);
      continue;
    }
    // With flawed front matter the name and description are not examined, so the flaw is the only
    // warning for that file.
    if (!front->Flaw.empty()) {
      warnings.push_back(file + " 的 front matter 有误: " + front->Flaw + kNotLoaded);
      continue;
    }
    std::vector<std::string> lacking;
    if (front->Name.empty()) lacking.push_back("name");
    if (front->Description.empty()) lacking.push_back("description");
    if (!lacking.empty())
      warnings.push_back(file + " 的 front matter 缺少 " + Join(lacking, " 和 ") + kNotLoaded);
  }
  return warnings;
}

// Passes each declared path through ExplicitRelPath and records a member only if a path changed.
// The manifest is left as it is; the caller gets new values in `Members` and a before-and-after
// line in `Notes`.
PathFixes NormalizePluginPaths(const model::PluginJson& manifest) {
  PathFixes fixes;
  for (const auto& [member, field] :
       {std::pair{"skills", &manifest.Skills}, std::pair{"commands", &manifest.Commands},
        std::pair{"hooks", &manifest.Hooks}}) {
    if (!Declares(*field)) continue;
    std::vector<std::string> old_paths = field->Strings();
    if (old_paths.empty()) continue;  // an object: not paths
    std::vector<std::string> new_paths;
    bool changed = false;
    for (const std::string& p : old_paths) {
      new_paths.push_back(ExplicitRelPath(p));
      changed = changed || new_paths.back() != p;
    }
    if (!changed) continue;
    // Keeps the member's shape, a list staying a list and a single path a string. The whole list
    // is replaced even if one path differs, and front() is valid because an empty list was skipped
    // above.
    model::ordered_json value =
        field->IsArray() ? model::ordered_json(new_paths) : model::ordered_json(new_paths.front());
    fixes.Members.emplace_back(member, std::move(value));
    fixes.Notes.push_back(std::string(member) + ": " + BracketList(old_paths) + " → " +
                          BracketList(new_paths));
  }
  return fixes;
}

}  // namespace hivekit::cli::publish
