// init <name> [--type skill|mcp]: the skeleton of a new resource project in the
// working folder, or, in a folder that is already a skill, its manifest. What
// already exists is left alone and reported as skipped, so running it twice is
// harmless.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include "base/strings.hpp"
#include "cli/commands/commands.hpp"
#include "cli/commands/common.hpp"
#include "fsx/fsx.hpp"
#include "installer/installer.hpp"
#include "marketplace/marketplace.hpp"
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

constexpr Option kInitOptions[] = {
    {"--type", "", "资源类型(不传则交互选择;-y 时默认 skill)", "skill|mcp"},
};

InitArgs ParseInitArgs(const std::vector<std::string>& args) {
  CommandArgs read = ParseCommandArgs(kInitOptions, args);
  InitArgs parsed;
  parsed.Type = read.Last("--type").value_or("");
  if (std::vector<std::string> words = read.Operands(); !words.empty()) parsed.Name = words.front();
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

// The manifest of a folder that is already a skill: the folder itself is the
// skill, named and described as its front matter says.
ordered_json AdoptedManifest(const std::string& name, const marketplace::SkillFrontMatter& front) {
  return ordered_json{{"name", name},
                      {"version", front.Version.empty() ? "0.1.0" : front.Version},
                      {"description", front.Description},
                      {"author", ordered_json{{"name", ""}}},
                      {"keywords", ordered_json::array()},
                      {"skills", "./"},
                      {"category", "general"}};
}

// Where the template's server lives: under mcp/, which a published archive keeps.
constexpr char kServerScript[] = "mcp/server.py";

ordered_json McpServersTemplate(const std::string& name) {
  ordered_json server{
      {"type", "stdio"},
      {"command", "python3"},
      {"args", ordered_json::array({std::string("${CLAUDE_PLUGIN_ROOT}/") + kServerScript})},
      {"env", ordered_json::object()}};
  return ordered_json{{"mcpServers", ordered_json{{name, std::move(server)}}}};
}

// A server that runs as it is, for the author to grow: one tool, standard
// library only, so that the resource installs and connects from the first day.
std::string ServerScriptTemplate(const std::string& name) {
  // A JSON string is a Python string literal too.
  const std::string literal =
      ordered_json(name).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  return R"(#!/usr/bin/env python3
"""MCP server（stdio，每行一条 JSON-RPC 2.0 消息）。把示例工具 hello 换成你自己的工具；只用标准库。"""
import json
import sys

NAME = )" +
         literal + R"(
TOOLS = [
    {
        "name": "hello",
        "description": "向某人问好",
        "inputSchema": {"type": "object", "properties": {"name": {"type": "string"}}},
    }
]


def call(tool, args):
    if tool == "hello":
        return "hello, %s" % (args.get("name") or "world")
    raise LookupError("unknown tool: %s" % tool)


def handle(method, params):
    if method == "initialize":
        return {
            "protocolVersion": params.get("protocolVersion", "2024-11-05"),
            "capabilities": {"tools": {}},
            "serverInfo": {"name": NAME, "version": "0.1.0"},
        }
    if method == "ping":
        return {}
    if method == "tools/list":
        return {"tools": TOOLS}
    if method == "tools/call":
        text = call(params.get("name"), params.get("arguments") or {})
        return {"content": [{"type": "text", "text": text}]}
    raise NotImplementedError(method)


def main():
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            msg = json.loads(line)
        except ValueError:
            print(json.dumps({"jsonrpc": "2.0", "id": None,
                              "error": {"code": -32700, "message": "parse error"}}), flush=True)
            continue
        if "id" not in msg:  # a notification: nothing to answer
            continue
        reply = {"jsonrpc": "2.0", "id": msg["id"]}
        try:
            reply["result"] = handle(msg.get("method"), msg.get("params") or {})
        except NotImplementedError as e:
            reply["error"] = {"code": -32601, "message": "method not found: %s" % e}
        except Exception as e:
            reply["error"] = {"code": -32602, "message": str(e)}
        print(json.dumps(reply), flush=True)


if __name__ == "__main__":
    main()
)";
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

// `front` is the front matter of the SKILL.md at the folder's top when the
// folder is adopted as the skill: then only the manifest is written.
Result<InitOutcome> InitProject(const std::string& name, const std::string& type,
                                const fs::path& dir,
                                const std::optional<marketplace::SkillFrontMatter>& front) {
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
    return fsx::AtomicWriteJSON(
        p, front ? AdoptedManifest(name, *front) : ManifestTemplate(name, type));
  }));
  if (front) return out;
  if (type == "mcp") {
    HK_TRY(step(".mcp.json", "写入 .mcp.json 失败", [&](const fs::path& p) {
      return fsx::AtomicWriteJSON(p, McpServersTemplate(name));
    }));
    HK_TRY(step(kServerScript, "写入 mcp/server.py 失败", [&](const fs::path& p) {
      return fsx::AtomicWriteText(p, ServerScriptTemplate(name));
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

std::span<const Option> InitOptions() { return kInitOptions; }

CommandResult RunInit(const Context&, const std::vector<std::string>& args,
                      const model::GlobalOptions& opts) {
  InitArgs parsed = ParseInitArgs(args);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return CommandResult::Failure("获取当前目录失败: " + ec.message());

  // A folder that is already a skill (its SKILL.md at the top) is adopted as
  // it is: its name can come from the front matter, and no second skill is made.
  std::optional<marketplace::SkillFrontMatter> front;
  std::error_code skill_ec;
  if ((parsed.Type.empty() || parsed.Type == "skill") &&
      fs::symlink_status(cwd / "SKILL.md", skill_ec).type() == fs::file_type::regular) {
    auto read = marketplace::ReadSkillFrontMatter(cwd / "SKILL.md");
    if (!read) return CommandResult::Failure(read.error().message());
    front = std::move(*read);
    if (parsed.Name.empty()) parsed.Name = front->Name;
    parsed.Type = "skill";
  }

  if (parsed.Name.empty()) return CommandResult::Failure("缺少参数: <name>", kUsage);
  // The name becomes a folder under skills/ and commands/: one plain element,
  // so a name cannot place files outside the project.
  if (auto valid = installer::ValidateName(parsed.Name); !valid)
    return CommandResult::Failure(valid.error().message(), kUsage);

  std::string type = parsed.Type;
  if (type.empty()) {
    // With -y the first choice, skill, stands.
    auto chosen = QuestionsFor(opts).Choose("选择资源类型:", {{"skill", "skill"}, {"mcp", "mcp"}});
    if (!chosen && chosen.error().As<prompt::Unanswered>() != nullptr)
      return CommandResult::Failure(
          "标准输入不是终端，无法选择资源类型；请用 --type 指定",
          "hivekit init " + parsed.Name + " --type skill（或 --type mcp）");
    if (!chosen) return CommandResult::Failure(chosen.error().message());
    type = *chosen;
  }
  if (type != "skill" && type != "mcp")
    return CommandResult::Failure("无效的资源类型: " + type, "有效类型: skill, mcp");

  auto outcome = InitProject(parsed.Name, type, cwd, front);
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
  if (front)
    lines.push_back("已沿用现有的 SKILL.md 作为这个 Skill，未另建 skills/" + parsed.Name + "/");
  ordered_json data{{"created", PathList(outcome->Created)},
                    {"name", parsed.Name},
                    {"skipped", PathList(outcome->Skipped)},
                    {"type", type}};
  return CommandResult::Ok(Join(lines, "\n"), std::move(data));
}

}  // namespace hivekit::cli
