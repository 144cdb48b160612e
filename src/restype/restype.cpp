/*
 * Decides whether a resource is handled as a skill, a plugin or an MCP server. Resolve collects
 * components from the manifest and, when given, the folder, then takes the type from the first
 * source that has one: the option, the published metadata, the lock entry, or inference from the
 * components. The chosen path checks that type against the known values and, depending on the
 * source, against the components and the locked type. Refusals carry a kind and a suggestion
 * inside the general error, which IsKind and the RestypeCommand functions read back. The file
 * system is only read.
 */
#include "restype/restype.hpp"

#include <algorithm>
#include <system_error>

#include "base/strings.hpp"

namespace hivekit::restype {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSkill = model::kResourceTypeSkill;
constexpr std::string_view kPlugin = model::kResourceTypePlugin;
constexpr std::string_view kMcp = model::kResourceTypeMcp;

// Markdown is looked for in the starting folder (depth 0) and in folders down to
// this depth below it; deeper files are not components.
constexpr int kMaxMarkdownDepth = 4;

// The text is copied before message is moved, because the outer error and the payload inside it
// both need it.
hivekit::Error Refusal(ErrorKind kind, std::string message, std::string suggestion) {
  std::string text = message;
  return hivekit::Error(std::move(text), Error{kind, std::move(message), std::move(suggestion)});
}

// Links never count as components, so every test looks at the entry itself.
bool IsRegularNoFollow(const fs::path& p) {
  // With the error_code overload a missing or unreadable path does not throw; its type is simply
  // not regular, so the answer is false.
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

bool IsDirNoFollow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// Only the part from the last dot counts, in any case: "README.MD" passes, "notes.md.bak" does
// not.
bool HasMarkdownExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot != std::string::npos && ToLowerAscii(std::string_view(name).substr(dot)) == ".md";
}

// Accepts two layouts: SKILL.md directly in the folder, or in a direct subfolder. Anything deeper
// is not looked at.
bool HasSkillFolder(const fs::path& skills) {
  if (IsRegularNoFollow(skills / "SKILL.md")) return true;
  if (!IsDirNoFollow(skills)) return false;
  std::error_code ec;
  // A read error ends the loop as the end of the folder does, so a folder that cannot be listed
  // counts as holding no skill.
  for (fs::directory_iterator it(skills, ec), end; !ec && it != end; it.increment(ec)) {
    if (IsDirNoFollow(it->path()) && IsRegularNoFollow(it->path() / "SKILL.md")) return true;
  }
  return false;
}

// With `dir` at depth 0, a/b/c/d/x.md below it is found, since d is at depth 4; a folder inside d
// would be depth 5 and is not opened.
bool HasMarkdown(const fs::path& dir, int depth) {
  if (depth > kMaxMarkdownDepth || !IsDirNoFollow(dir)) return false;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    // This is the type of the entry itself, so a link to a folder is not entered and cannot lead
    // the recursion round in a circle.
    auto type = it->symlink_status(ec).type();
    if (ec) return false;
    if (type == fs::file_type::regular && HasMarkdownExtension(p.filename().string())) return true;
    if (type == fs::file_type::directory && HasMarkdown(p, depth + 1)) return true;
  }
  return false;
}

// Known is not set here: a manifest alone does not show what the folder holds. Resolve sets it
// once a folder has been considered.
Components Declared(const model::PluginJson& m) {
  Components c;
  c.Skills = m.Skills.IsPresent();
  c.Commands = m.Commands.IsPresent();
  c.Agents = m.Agents.IsPresent();
  c.Hooks = m.Hooks.IsPresent();
  c.McpServers = m.McpServers.IsPresent();
  return c;
}

// Every present component by name, in a fixed order, joined by "、".
std::string ComponentList(const Components& c) {
  std::vector<std::string> names;
  if (c.Skills) names.emplace_back("skills");
  if (c.Commands) names.emplace_back("commands");
  if (c.Agents) names.emplace_back("agents");
  if (c.Hooks) names.emplace_back("hooks");
  if (c.McpServers) names.emplace_back("mcpServers");
  if (names.empty()) return "无可安装组件";
  return Join(names, "、");
}

// The match is exact, without trimming or case folding. `label` tells the user which source held
// the bad value.
Status CheckValid(std::string_view label, const std::string& type) {
  if (type == kSkill || type == kPlugin || type == kMcp) return {};
  return std::unexpected(
      Refusal(ErrorKind::kUnknownType,
              Sprintf("%.*s 声明了未知的资源类型: %s", static_cast<int>(label.size()), label.data(),
                      type.c_str()),
              "有效值: skill, plugin, mcp"));
}

// A plugin may hold anything, so only mcp and skill can conflict. Commands are fine in a skill. A
// declared mcp without any MCP configuration passes too, since only foreign components are tested.
Status CheckConsistent(const std::string& type, const Components& c) {
  const char* suggestion = "请把发布类型改为 plugin";
  if (type == kMcp && (c.Skills || c.Commands || c.Agents || c.Hooks)) {
    return std::unexpected(Refusal(ErrorKind::kTypeConflict,
                                   "声明 type=mcp，但包内含 " + ComponentList(c), suggestion));
  }
  if (type == kSkill && (c.Agents || c.Hooks)) {
    return std::unexpected(Refusal(ErrorKind::kTypeConflict,
                                   "声明 type=skill，但包内含 " + ComponentList(c) +
                                       " —— Agent 与 Hook 只有注册为 Claude Plugin 才会生效",
                                   suggestion));
  }
  if (type == kSkill && c.McpServers) {
    return std::unexpected(
        Refusal(ErrorKind::kTypeConflict,
                "声明 type=skill，但包内同时含 MCP 配置 —— 混合组件无法用单一 Skill 安装模式承载",
                suggestion));
  }
  return {};
}

Status CheckUnchanged(const std::string& lock_type, const std::string& type) {
  // An empty lock type means there is no recorded type to differ from.
  if (lock_type.empty() || lock_type == type) return {};
  return std::unexpected(
      Refusal(ErrorKind::kTypeChanged,
              Sprintf("资源类型已从 %s 变为 %s，不支持自动迁移", lock_type.c_str(), type.c_str()),
              "请先 hivekit remove <name> 卸载旧安装，再重新 hivekit add <name>"));
}

Result<Resolution> FromFlag(const ResolveInput& in, const Components& c) {
  HK_TRY(CheckValid("--type", in.FlagType));
  // The user said what they want; an old lock entry does not overrule the option.
  if (c.Known) {
    // Tested only when a folder was considered; the manifest's declarations alone are too little
    // to refuse the user's choice.
    HK_TRY(CheckConsistent(in.FlagType, c));
  }
  return Resolution{in.FlagType, {}};
}

Result<Resolution> FromMetadata(const ResolveInput& in, const Components& c) {
  HK_TRY(CheckValid("发布元数据", in.MetadataType));
  Resolution out{in.MetadataType, {}};
  if (c.Known) {
    if (auto ok = CheckConsistent(in.MetadataType, c); !ok) {
      // Example: metadata says skill and the folder holds an agent. The check refuses, InferType
      // gives plugin, and an install goes on as plugin with a warning, while publishing returns
      // the refusal.
      std::string inferred = InferType(c);
      // A mislabelled registry entry would install components that silently do
      // nothing; installing as what the folder holds is the useful answer. A
      // publisher, though, must fix the label.
      if (in.Publishing || inferred.empty() || inferred == in.MetadataType) {
        return std::unexpected(ok.error());
      }
      out.Type = inferred;
      out.Warnings.push_back(
          Sprintf("发布元数据声明该资源为 %s，但包内含 %s —— 已按 %s "
                  "安装。请联系发布者在服务端更正资源类型；"
                  "类型不符时按声明安装会让这些组件静默不生效。",
                  in.MetadataType.c_str(), ComponentList(c).c_str(), inferred.c_str()));
    }
  }
  // Compares the corrected type, not the declared one. With skill corrected to plugin, a lock
  // entry of plugin passes and one of skill is refused.
  HK_TRY(CheckUnchanged(in.LockType, out.Type));
  return out;
}

Result<Resolution> FromLock(const ResolveInput& in, const Components& c) {
  HK_TRY(CheckValid("锁文件", in.LockType));
  // A plugin may legitimately shrink to what looks like a skill; only a change
  // away from skill or mcp would leave the old installation stranded.
  if (c.Known && in.LockType != kPlugin) {
    // Without recognisable components there is nothing to compare, and the locked type stands. A
    // locked skill whose folder now has hooks infers plugin and is refused.
    if (std::string inferred = InferType(c); !inferred.empty()) {
      HK_TRY(CheckUnchanged(in.LockType, inferred));
    }
  }
  return Resolution{in.LockType, {}};
}

}  // namespace

std::string_view KindText(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kUnknownType:
      return "未知的资源类型";
    case ErrorKind::kTypeConflict:
      return "声明类型与包内组件冲突";
    case ErrorKind::kTypeChanged:
      return "资源类型发生变化";
    case ErrorKind::kNoComponents:
      return "没有可安装组件";
  }
  return "";
}

bool IsKind(const hivekit::Error& err, ErrorKind kind) {
  // Error here is this namespace's payload type, not hivekit::Error. An error without that payload
  // matches no kind.
  const Error* e = err.As<Error>();
  return e != nullptr && e->Kind == kind;
}

// True when the manifest's skills path leads back to the folder itself and SKILL.md lies there. An
// array is refused whatever it holds.
bool IsSkillFolder(const fs::path& dir, const model::PluginJson& manifest) {
  if (manifest.Skills.IsArray()) return false;
  std::string path = manifest.Skills.FirstPath();
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty() || fs::path(path).is_absolute()) return false;
  // Purely textual, without touching the disk: "./" and "skills/.." both become ".", while
  // "./skills" becomes "skills" and fails the test below.
  std::string norm = fs::path(path).lexically_normal().generic_string();
  while (norm.size() > 1 && norm.ends_with('/')) norm.pop_back();
  return norm == "." && IsRegularNoFollow(dir / "SKILL.md");
}

Components ScanComponents(const fs::path& dir) {
  Components c;
  // An empty path must stop here: joined with "skills" it would become a relative path and scan
  // the current directory.
  if (dir.empty()) return c;
  c.Skills = HasSkillFolder(dir / "skills");
  c.Commands = HasMarkdown(dir / "commands", 0);
  c.Agents = HasMarkdown(dir / "agents", 0);
  c.Hooks = IsRegularNoFollow(dir / "hooks" / "hooks.json");
  c.McpServers = IsRegularNoFollow(dir / ".mcp.json");
  return c;
}

// Agents or hooks force plugin. Otherwise skills or commands alone give skill, MCP alone gives
// mcp, and both together give plugin. No component at all gives an empty string, which callers
// must handle.
std::string InferType(const Components& c) {
  if (c.Agents || c.Hooks) return std::string(kPlugin);
  bool skillish = c.Skills || c.Commands;
  if (!c.McpServers) return skillish ? std::string(kSkill) : std::string();
  return skillish ? std::string(kPlugin) : std::string(kMcp);
}

Result<Resolution> Resolve(const ResolveInput& in) {
  Components c = Declared(in.Manifest);
  // A folder that is itself the skill is not scanned, so a subfolder named agents or commands in
  // it does not count; only the manifest's declarations do.
  if (!in.Dir.empty() && IsSkillFolder(in.Dir, in.Manifest)) {
    c.Known = true;
  } else if (!in.Dir.empty()) {
    Components found = ScanComponents(in.Dir);
    // Declared or found is enough: the scan can add a component but never cancels one the manifest
    // names.
    c.Skills |= found.Skills;
    c.Commands |= found.Commands;
    c.Agents |= found.Agents;
    c.Hooks |= found.Hooks;
    c.McpServers |= found.McpServers;
    c.Known = true;
  }
  // The order is the precedence: the first non-empty source decides, and its failure is final,
  // with no fall back to the next.
  if (!in.FlagType.empty()) return FromFlag(in, c);
  if (!in.MetadataType.empty()) return FromMetadata(in, c);
  if (!in.LockType.empty()) return FromLock(in, c);
  if (std::string inferred = InferType(c); !inferred.empty()) return Resolution{inferred, {}};
  return std::unexpected(
      Refusal(ErrorKind::kNoComponents,
              "无法推断资源类型: " + in.Manifest.Name +
                  "（包内没有 skills/commands、mcpServers、agents 或 hooks 任何一种可安装组件）",
              "请检查发布包结构，或在发布元数据中显式声明 type"));
}

model::CommandError RestypeCommandError(const hivekit::Error& err) {
  // An error of another origin has no payload, so its plain message is used with an empty
  // suggestion.
  if (const Error* e = err.As<Error>()) return model::CommandError{e->Message, e->Suggestion};
  return model::CommandError{err.message(), {}};
}

model::CommandResult RestypeCommandResult(const hivekit::Error& err) {
  model::CommandError ce = RestypeCommandError(err);
  return model::CommandResult::Failure(std::move(ce.Message), std::move(ce.Suggestion));
}

}  // namespace hivekit::restype
