// The supported agents, in the order of listings, detection and help texts.
#include <memory>

#include "agent/agent.hpp"
#include "base/strings.hpp"

namespace hivekit::agent {

namespace {

using Parts = std::vector<std::string>;

// Most agents have no command folder of their own.
AgentDefinition SkillsOnly(std::string name, std::string display, Parts detect, Parts user_skills,
                           Parts project_skills, McpSpec mcp) {
  // The values are positional and must follow the field order of AgentDefinition. The three Parts
  // arguments have one type, so swapped folders would still compile. The true flag makes
  // GetCommandsDir answer with the skills folder.
  return AgentDefinition{
      std::move(name),   std::move(display),
      std::move(detect), PathSpec{std::move(user_skills), std::move(project_skills)},
      PathSpec{},        true,
      std::move(mcp)};
}

// Initialised when the program starts, so BuildTable must not be reached from another file's
// static initialiser, which could run earlier.
const McpSpec kNoMcp{McpFormat::kNone, {}, {}};

std::vector<AgentDefinition> BuildTable() {
  std::vector<AgentDefinition> table;
  // Claude Code reads user-level servers from the top-level "mcpServers" of
  // ~/.claude.json and project servers from ./.mcp.json; it ignores
  // "mcpServers" in its settings.json files.
  table.push_back(AgentDefinition{
      "claude-code",
      "Claude Code",
      {".claude"},
      PathSpec{{".claude", "skills"}, {".claude", "skills"}},
      PathSpec{{".claude", "commands"}, {".claude", "commands"}},
      false,
      McpSpec{McpFormat::kJson, PathSpec{{".claude.json"}, {".mcp.json"}}, {"user", "project"}}});
  table.push_back(SkillsOnly("cursor", "Cursor", {".cursor"}, {".cursor", "skills"},
                             {".agents", "skills"},
                             McpSpec{McpFormat::kJson,
                                     PathSpec{{".cursor", "mcp.json"}, {".cursor", "mcp.json"}},
                                     {"user", "project"}}));
  AgentDefinition codex =
      SkillsOnly("codex", "Codex", {".codex"}, {".codex", "skills"}, {".codex", "skills"},
                 McpSpec{McpFormat::kToml,
                         PathSpec{{".codex", "config.toml"}, {".codex", "config.toml"}},
                         {"user"}});
  codex.PrefixesSkillsBelowManifests = true;
  table.push_back(std::move(codex));
  table.push_back(SkillsOnly(
      "gemini-cli", "Gemini CLI", {".gemini"}, {".gemini", "skills"}, {".agents", "skills"},
      McpSpec{McpFormat::kJson,
              PathSpec{{".gemini", "settings.json"}, {".gemini", "settings.json"}},
              {"user", "project"}}));
  table.push_back(
      SkillsOnly("qwen-code", "Qwen Code", {".qwen"}, {".qwen", "skills"}, {".qwen", "skills"},
                 McpSpec{McpFormat::kJson,
                         PathSpec{{".qwen", "settings.json"}, {".qwen", "settings.json"}},
                         {"user", "project"}}));
  table.push_back(SkillsOnly("windsurf", "Windsurf", {".codeium", "windsurf"},
                             {".codeium", "windsurf", "skills"}, {".windsurf", "skills"},
                             McpSpec{McpFormat::kJson,
                                     PathSpec{{".codeium", "windsurf", "mcp_config.json"},
                                              {".codeium", "windsurf", "mcp_config.json"}},
                                     {"user"}}));
  table.push_back(SkillsOnly("continue", "Continue", {".continue"}, {".continue", "skills"},
                             {".continue", "skills"}, kNoMcp));
  table.push_back(SkillsOnly("opencode", "OpenCode", {".config", "opencode"},
                             {".config", "opencode", "skills"}, {".agents", "skills"}, kNoMcp));
  table.push_back(SkillsOnly("cline", "Cline", {".agents"}, {".agents", "skills"},
                             {".agents", "skills"}, kNoMcp));
  table.push_back(SkillsOnly("github-copilot", "GitHub Copilot", {".copilot"},
                             {".copilot", "skills"}, {".agents", "skills"}, kNoMcp));
  return table;
}

std::vector<std::unique_ptr<AgentAdapter>> BuildAdapters() {
  std::vector<std::unique_ptr<AgentAdapter>> adapters;
  for (const AgentDefinition& def : AgentDefinitions()) {
    // Names without a branch get the base type, so a misspelt name here raises no error. All types
    // behave alike for now, since ForwardingAdapter passes each call on. Every adapter holds its
    // own copy of the row, so Definition() does not return the table's element.
    if (def.Name == "claude-code")
      adapters.push_back(std::make_unique<ClaudeCodeAdapter>(def));
    else if (def.Name == "cursor")
      adapters.push_back(std::make_unique<CursorAdapter>(def));
    else if (def.Name == "codex")
      adapters.push_back(std::make_unique<CodexAdapter>(def));
    else
      adapters.push_back(std::make_unique<BaseAgentAdapter>(def));
  }
  return adapters;
}

}  // namespace

std::string_view McpFormatName(McpFormat format) {
  // Without a default case, compilers can warn when a new format is not handled. kNone leaves the
  // switch and shares the final return.
  switch (format) {
    case McpFormat::kJson:
      return "json";
    case McpFormat::kToml:
      return "toml";
    case McpFormat::kNone:
      break;
  }
  return "none";
}

const std::vector<AgentDefinition>& AgentDefinitions() {
  // Built on the first call, once even with several threads, and never changed afterwards, so
  // references to rows stay valid until the program exits.
  static const std::vector<AgentDefinition> table = BuildTable();
  return table;
}

const std::vector<const AgentAdapter*>& AllAdapters() {
  // Must be declared before the pointer list, whose initialiser reads it. It owns the adapters for
  // the life of the program; callers get plain pointers and must not delete them.
  static const std::vector<std::unique_ptr<AgentAdapter>> owned = BuildAdapters();
  static const std::vector<const AgentAdapter*> adapters = [] {
    std::vector<const AgentAdapter*> out;
    out.reserve(owned.size());
    for (const auto& a : owned) out.push_back(a.get());
    return out;
  }();
  return adapters;
}

std::vector<const AgentAdapter*> DetectAgents() {
  std::vector<const AgentAdapter*> found;
  // Looks at the disk on every call, so an agent installed meanwhile appears in the next result.
  for (const AgentAdapter* a : AllAdapters())
    if (a->Detect()) found.push_back(a);
  return found;
}

Result<const AgentAdapter*> GetAdapter(std::string_view name) {
  // Case matters: "cursor" is found, "Cursor" is not.
  for (const AgentAdapter* a : AllAdapters())
    if (a->Name() == name) return a;
  return Fail(Sprintf("不支持的 Agent: %s。支持的 Agent: %s", std::string(name).c_str(),
                      Join(GetAllAgentNames(), ", ").c_str()));
}

std::vector<std::string> GetAllAgentNames() {
  std::vector<std::string> names;
  // Reads the table, not the adapters; the order is the same because BuildAdapters walks this
  // table.
  for (const AgentDefinition& def : AgentDefinitions()) names.push_back(def.Name);
  return names;
}

}  // namespace hivekit::agent
