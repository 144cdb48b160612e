// init <name> [--type skill|mcp]: the skeleton of a new resource project in the
// working folder. What already exists is left alone and reported as skipped, so
// running it twice is harmless.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>

#include "base/strings.hpp"
#include "cli/commands/commands.hpp"
#include "fsx/fsx.hpp"
#include "installer/installer.hpp"
#include "prompt/prompt.hpp"

namespace hivekit::cli {

namespace {

namespace fs = std::filesystem;
using model::CommandResult;
using model::ordered_json;

constexpr char kUsage[] = "用法: hivekit init <name> [--type <skill|mcp>]";

struct InitArgs {
  std::string Name;
  std::string Type;
};

InitArgs ParseInitArgs(const std::vector<std::string>& args) {
  InitArgs parsed;
  bool named = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--type") {
      if (i + 1 < args.size()) parsed.Type = args[++i];
    } else if (arg.starts_with("--type=")) {
      parsed.Type = arg.substr(7);
    } else if (!named && !arg.starts_with("-")) {
      parsed.Name = arg;
      named = true;
    }
  }
  return parsed;
}

ordered_json ManifestTemplate(const std::string& name, const std::string& type) {
  ordered_json manifest{{"name", name},
                        {"version", "0.1.0"},
                        {"description", ""},
                        {"author", ordered_json{{"name", ""}}},
                        {"keywords", ordered_json::array()}};
  if (type == "skill") {
    manifest["skills"] = "./skills/";
    manifest["commands"] = "./commands/";
  } else {
    manifest["mcpServers"] = "./.mcp.json";
    manifest["userConfig"] = ordered_json::object();
  }
  manifest["category"] = "general";
  return manifest;
}

ordered_json McpServersTemplate(const std::string& name) {
  ordered_json server{{"type", "stdio"},
                      {"command", ""},
                      {"args", ordered_json::array()},
                      {"env", ordered_json::object()}};
  return ordered_json{{"mcpServers", ordered_json{{name, std::move(server)}}}};
}

// The name as a YAML scalar: plain when no YAML reader can take it for syntax,
// a number, a boolean or null; else double-quoted (a JSON string is a valid
// YAML double-quoted one).
std::string YamlScalar(const std::string& s) {
  static constexpr std::string_view kWords[] = {"y",   "n",    "yes",   "no",  "on",
                                                "off", "true", "false", "null"};
  std::string lower;
  for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  bool plain =
      !s.empty() && lower.front() >= 'a' && lower.front() <= 'z' &&
      lower.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_.") == std::string::npos &&
      std::find(std::begin(kWords), std::end(kWords), lower) == std::end(kWords);
  if (plain) return s;
  return ordered_json(s).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Agents load a skill only when its front matter names and describes it.
std::string SkillTemplate(const std::string& name) {
  return "---\nname: " + YamlScalar(name) +
         "\ndescription: 描述这个 Skill 做什么、什么时候使用（Agent 据此决定何时加载它）\n---\n\n" +
         "# " + name +
         "\n\n## 概述\n\n<!-- 描述这个 Skill 的用途 -->\n\n## 使用方式\n\n<!-- "
         "说明如何触发和使用 -->\n\n## 参考资料\n\n- 参见 `references/` 目录\n";
}

struct InitOutcome {
  std::vector<std::string> Created;
  std::vector<std::string> Skipped;
};

// Anything at the path, a dangling link included, counts as existing: writing
// through a link would put the file wherever it points.
bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

Result<InitOutcome> InitProject(const std::string& name, const std::string& type,
                                const fs::path& dir) {
  InitOutcome out;
  // Each step: the reported path, the failure text, and how to create it.
  auto step = [&](const std::string& rel, const char* failure,
                  const std::function<Status(const fs::path&)>& create) -> Status {
    fs::path target = dir / rel;
    if (Exists(target)) {
      out.Skipped.push_back(rel);
      return {};
    }
    if (auto made = create(target); !made) return Wrap(failure, made.error());
    out.Created.push_back(rel);
    return {};
  };
  auto folder = [](const fs::path& p) { return fsx::MkdirAll(p, 0755); };

  HK_TRY(step(".claude-plugin/plugin.json", "写入 plugin.json 失败", [&](const fs::path& p) {
    return fsx::AtomicWriteJSON(p, ManifestTemplate(name, type));
  }));
  if (type == "mcp") {
    HK_TRY(step(".mcp.json", "写入 .mcp.json 失败", [&](const fs::path& p) {
      return fsx::AtomicWriteJSON(p, McpServersTemplate(name));
    }));
    return out;
  }
  const std::string skill = "skills/" + name + "/";
  HK_TRY(step(skill + "SKILL.md", "写入 SKILL.md 失败",
              [&](const fs::path& p) { return fsx::AtomicWriteText(p, SkillTemplate(name)); }));
  HK_TRY(step(skill + "references/", "创建 references 目录失败", folder));
  HK_TRY(step(skill + "scripts/", "创建 scripts 目录失败", folder));
  HK_TRY(step("commands/" + name + "/", "创建 commands 目录失败", folder));
  return out;
}

ordered_json PathList(const std::vector<std::string>& paths) {
  if (paths.empty()) return nullptr;
  return paths;
}

}  // namespace

CommandResult RunInit(const Context&, const std::vector<std::string>& args,
                      const model::GlobalOptions& opts) {
  InitArgs parsed = ParseInitArgs(args);
  if (parsed.Name.empty()) return CommandResult::Failure("缺少参数: <name>", kUsage);
  // The name becomes a folder under skills/ and commands/: one plain element,
  // so a name cannot place files outside the project.
  if (auto valid = installer::ValidateName(parsed.Name); !valid)
    return CommandResult::Failure(valid.error().message(), kUsage);

  std::string type = parsed.Type;
  if (type.empty()) {
    if (opts.Yes) {
      type = "skill";
    } else {
      auto chosen = prompt::Select("选择资源类型:", {{"skill", "skill"}, {"mcp", "mcp"}});
      if (!chosen) return CommandResult::Failure(chosen.error().message());
      type = *chosen;
    }
  }
  if (type != "skill" && type != "mcp")
    return CommandResult::Failure("无效的资源类型: " + type, "有效类型: skill, mcp");

  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return CommandResult::Failure("获取当前目录失败: " + ec.message());

  auto outcome = InitProject(parsed.Name, type, cwd);
  if (!outcome) return CommandResult::Failure(outcome.error().message());

  std::vector<std::string> lines;
  if (!outcome->Created.empty()) {
    lines.push_back("已创建:");
    for (const std::string& p : outcome->Created) lines.push_back("  + " + p);
  }
  if (!outcome->Skipped.empty()) {
    lines.push_back("已跳过（已存在）:");
    for (const std::string& p : outcome->Skipped) lines.push_back("  - " + p);
  }
  if (outcome->Created.empty()) lines.push_back("所有文件已存在，无需创建");
  ordered_json data{{"created", PathList(outcome->Created)},
                    {"name", parsed.Name},
                    {"skipped", PathList(outcome->Skipped)},
                    {"type", type}};
  return CommandResult::Ok(Join(lines, "\n"), std::move(data));
}

}  // namespace hivekit::cli
