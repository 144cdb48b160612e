/*
 * Pins down the agent table and what its adapters do on disk: where paths point, which agents are
 * detected, and how MCP servers and skills are added, read and removed. Tests that touch paths
 * build an AgentHome first, because expected paths are formed from its home and project
 * directories. They then fetch an adapter by name, call it with a scope, and re-read the resulting
 * files independently as JSON, TOML or raw text. Injection results carry both an outcome and the
 * scope really used, so a fallback can be told from a plain success.
 */
#include "agent/agent.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "logx/logx.hpp"
#include "support/agent_home.hpp"

namespace hivekit::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::AgentHome;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The name must be in the table, since EXPECT_TRUE records a miss without stopping and the
// dereference follows. Tests of unknown names therefore call GetAdapter directly. The reference
// goes to the object behind the looked-up pointer, not to the local result.
const AgentAdapter& Adapter(std::string_view name) {
  auto a = GetAdapter(name);
  EXPECT_TRUE(a) << name;
  return **a;
}

// Serves as both the input of an injection and the expected value of a later read, so the fixed
// argument also has to survive the trip through the file.
model::McpServerConfig Stdio(std::string command) {
  model::McpServerConfig c;
  c.Command = std::move(command);
  c.Args = {"--stdio"};
  return c;
}

TEST(AgentTableTest, NamesInTableOrderAndExactLookup) {
  EXPECT_THAT(GetAllAgentNames(),
              ElementsAre("claude-code", "cursor", "codex", "gemini-cli", "qwen-code", "windsurf",
                          "continue", "opencode", "cline", "github-copilot"));
  // Differs from a table name only in case, so the lookup has to be case-sensitive. The error
  // repeats the name as given and lists the supported ones in table order.
  auto bad = GetAdapter("Claude-Code");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "不支持的 Agent: Claude-Code。支持的 Agent: claude-code, cursor, codex, gemini-cli, "
            "qwen-code, windsurf, continue, opencode, cline, github-copilot");
  EXPECT_EQ(Adapter("codex").Definition().DisplayName, "Codex");
}

TEST(AgentTableTest, PathsPerAgentAndScope) {
  AgentHome env;
  struct Case {
    const char* agent;
    const char* scope;
    const char* skills;  // below the scope's base
    const char* commands;
    const char* mcp;  // empty: no MCP configuration
  };
  // Scope can change more than the base directory: claude-code switches its MCP file name, and
  // windsurf switches its skills folder while its MCP path below the base stays the same. Of the
  // agents listed here, only claude-code keeps commands apart from skills.
  const Case cases[] = {
      {"claude-code", "user", ".claude/skills", ".claude/commands", ".claude.json"},
      {"claude-code", "project", ".claude/skills", ".claude/commands", ".mcp.json"},
      {"cursor", "project", ".agents/skills", ".agents/skills", ".cursor/mcp.json"},
      {"codex", "user", ".codex/skills", ".codex/skills", ".codex/config.toml"},
      {"gemini-cli", "project", ".agents/skills", ".agents/skills", ".gemini/settings.json"},
      {"qwen-code", "project", ".qwen/skills", ".qwen/skills", ".qwen/settings.json"},
      {"windsurf", "user", ".codeium/windsurf/skills", ".codeium/windsurf/skills",
       ".codeium/windsurf/mcp_config.json"},
      {"windsurf", "project", ".windsurf/skills", ".windsurf/skills",
       ".codeium/windsurf/mcp_config.json"},
      {"continue", "user", ".continue/skills", ".continue/skills", ""},
      {"opencode", "user", ".config/opencode/skills", ".config/opencode/skills", ""},
      {"github-copilot", "project", ".agents/skills", ".agents/skills", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + " " + c.scope);
    const AgentAdapter& a = Adapter(c.agent);
    // The string_view makes this a comparison of text; two const char pointers would be compared
    // by address.
    fs::path base = std::string_view(c.scope) == "project" ? env.project() : env.home();
    EXPECT_EQ(a.GetSkillsDir(c.scope), base / c.skills);
    EXPECT_EQ(a.GetCommandsDir(c.scope), base / c.commands);
    auto mcp = a.GetMcpConfigPath(c.scope);
    // An empty string in the row means the path lookup must fail. The message uses the table name,
    // such as "continue", not a display name.
    if (*c.mcp) {
      ASSERT_TRUE(mcp);
      EXPECT_EQ(*mcp, base / c.mcp);
    } else {
      ASSERT_FALSE(mcp);
      EXPECT_EQ(mcp.error().message(), "Agent " + std::string(c.agent) + " 不支持 MCP 配置");
    }
  }
}

TEST(AgentTableTest, DetectionLooksOnlyAtTheHomeDirectory) {
  AgentHome env;
  fs::create_directories(env.project() / ".claude");
  fs::create_directories(env.project() / ".codex");
  // Both folders made so far are in the project, so nothing may be found yet.
  EXPECT_TRUE(DetectAgents().empty());
  fs::create_directories(env.home() / ".agents");  // made by some other tool
  fs::create_directories(env.home() / ".codeium" / "windsurf");
  // fs::exists follows links and would report this one as absent, so detection has to look at the
  // link entry itself.
  fs::create_symlink(env.home() / "nowhere", env.home() / ".claude");  // a dangling link counts
  std::vector<std::string> found;
  for (const AgentAdapter* a : DetectAgents()) found.push_back(a->Name());
  // The result follows table order, not creation order: .claude was made last, yet claude-code
  // comes first. Codex stays out because its folder exists only in the project, and a bare .agents
  // folder does not make cursor count as installed.
  EXPECT_THAT(found, ElementsAre("claude-code", "windsurf", "cline"));
}

// Claude Code keeps user-level servers in ~/.claude.json, project servers in
// ./.mcp.json, and never reads "mcpServers" from its settings.json.
TEST(ClaudeCodeMcpTest, ServersGoToClaudeJsonAndMcpJsonNotSettings) {
  AgentHome env;
  fs::path settings = env.home() / ".claude" / "settings.json";
  fs::path user_file = env.home() / ".claude.json";
  WriteFile(settings, testsupport::kClaudeSettingsJson);
  WriteFile(user_file, testsupport::kClaudeUserJson);
  const AgentAdapter& claude = Adapter("claude-code");

  // Scope tells which scope was written and Outcome whether the write worked; both matter because
  // an adapter may use another scope than the one asked for.
  InjectResult user = claude.InjectMcpServer("docs", Stdio("docs-mcp"), "user");
  ASSERT_TRUE(user.Outcome) << user.Outcome.error().message();
  EXPECT_EQ(user.Scope, "user");
  InjectResult project = claude.InjectMcpServer("db", Stdio("db-mcp"), "project");
  ASSERT_TRUE(project.Outcome);
  EXPECT_EQ(project.Scope, "project");

  // Compared as raw text, so even a rewrite with the same JSON meaning would fail.
  EXPECT_EQ(ReadFile(settings), testsupport::kClaudeSettingsJson);
  // The file already holds unrelated members and a "github" server. Adding "docs" must merge into
  // "mcpServers" and leave those neighbours as they were.
  ordered_json before = ordered_json::parse(testsupport::kClaudeUserJson);
  ordered_json after = ordered_json::parse(ReadFile(user_file));
  EXPECT_EQ(after["projects"], before["projects"]);
  EXPECT_EQ(after["numStartups"], 42);
  EXPECT_EQ(after["mcpServers"]["github"], before["mcpServers"]["github"]);
  EXPECT_EQ(after["mcpServers"]["docs"]["command"], "docs-mcp");
  EXPECT_EQ(
      ordered_json::parse(ReadFile(env.project() / ".mcp.json")),
      ordered_json::parse(R"({"mcpServers": {"db": {"command": "db-mcp", "args": ["--stdio"]}}})"));

  auto read = claude.ReadMcpServer("db", "project");
  // Two layers are checked: the outer result says the file could be read, the inner one that the
  // server is in it.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, Stdio("db-mcp"));
  ASSERT_TRUE(claude.RemoveMcpServer("docs", "user"));
  EXPECT_FALSE(ordered_json::parse(ReadFile(user_file))["mcpServers"].contains("docs"));
}

TEST(McpScopeTest, CodexFallsBackToUserWithOneWarning) {
  AgentHome env;
  fs::path config = env.home() / ".codex" / "config.toml";
  WriteFile(config, testsupport::kCodexConfigToml);
  const AgentAdapter& codex = Adapter("codex");
  std::ostringstream log;
  logx::ScopedCapture capture(log, false);

  ::testing::internal::CaptureStderr();  // the comment notice
  InjectResult r = codex.InjectMcpServer("docs", Stdio("docs-mcp"), "project");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.Outcome) << r.Outcome.error().message();
  // The request said "project", so this value is how a caller learns that the user file was
  // changed instead.
  EXPECT_EQ(r.Scope, "user");
  EXPECT_FALSE(fs::exists(env.project() / ".codex"));
  EXPECT_EQ(log.str(), "⚠ Codex 不支持项目级 MCP 配置，已回落到 user\n");

  toml::table doc = toml::parse(ReadFile(config));
  EXPECT_EQ(doc["mcp_servers"]["docs"]["command"].value_or(std::string()), "docs-mcp");
  // Reading and removing by "project" have to take the same fallback as the injection, otherwise a
  // server added this way could not be found or removed again.
  auto read = codex.ReadMcpServer("docs", "project");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, Stdio("docs-mcp"));
  ASSERT_TRUE(codex.RemoveMcpServer("docs", "project"));
  EXPECT_FALSE(toml::parse(ReadFile(config))["mcp_servers"]["docs"]);
  // The log still holds the single line from the injection; neither the read nor the removal added
  // another.
  EXPECT_EQ(log.str(), "⚠ Codex 不支持项目级 MCP 配置，已回落到 user\n");
}

// Without an MCP file only injection is an error. Removal succeeds because there is nothing to
// remove, and a read succeeds with no server, so callers can loop over agents without special
// cases.
TEST(McpScopeTest, AgentWithoutMcpConfiguration) {
  AgentHome env;
  const AgentAdapter& cont = Adapter("continue");
  InjectResult r = cont.InjectMcpServer("docs", Stdio("x"), "project");
  EXPECT_EQ(r.Scope, "project");
  ASSERT_FALSE(r.Outcome);
  EXPECT_EQ(r.Outcome.error().message(), "Agent continue 不支持 MCP 配置");
  EXPECT_TRUE(cont.RemoveMcpServer("docs", "user"));
  auto read = cont.ReadMcpServer("docs", "user");
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  EXPECT_EQ(cont.ResolveMcpScope("project", false), "project");
  // An unknown scope name resolves to "user" for windsurf.
  EXPECT_EQ(Adapter("windsurf").ResolveMcpScope("other", false), "user");
}

TEST(RemoveSkillTest, RemovesFoldersAndLinksButNeverOutside) {
  AgentHome env;
  const AgentAdapter& claude = Adapter("claude-code");
  fs::path skills = claude.GetSkillsDir("user");
  WriteFile(skills / "demo" / "SKILL.md", "# demo");
  fs::path shared = env.home() / "shared-copy";
  WriteFile(shared / "SKILL.md", "# linked");
  // The target lies outside the skills folder, so removing "linked" must delete the link and leave
  // the target's content alone.
  fs::create_directory_symlink(shared, skills / "linked");

  EXPECT_TRUE(claude.RemoveSkill("demo", "user"));
  EXPECT_TRUE(claude.RemoveSkill("linked", "user"));
  // Removing a skill that is not there counts as success, so a removal can be repeated.
  EXPECT_TRUE(claude.RemoveSkill("never-installed", "user"));
  EXPECT_FALSE(fs::exists(skills / "demo"));
  // symlink_status looks at the link entry itself; a plain exists check would answer for the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(skills / "linked")));
  EXPECT_EQ(ReadFile(shared / "SKILL.md"), "# linked");

  WriteFile(skills / "keep" / "SKILL.md", "# keep");
  // The empty name and "." mean the skills folder itself, and the dotted ones climb above it:
  // "keep/../.." passes through an existing folder and ends at .claude. The backslash name is a
  // single component on POSIX, yet it is refused too.
  for (const char* name : {"", ".", "..", "../..", "keep/../..", "a\\b"}) {
    Status st = claude.RemoveSkill(name, "user");
    ASSERT_FALSE(st) << name;
    EXPECT_THAT(st.error().message(), HasSubstr("拒绝清理可疑的安装目标路径"));
  }
  // The refusals must come before any deletion, so the neighbouring skill is still complete.
  EXPECT_TRUE(fs::exists(skills / "keep" / "SKILL.md"));
}

}  // namespace
}  // namespace hivekit::agent
