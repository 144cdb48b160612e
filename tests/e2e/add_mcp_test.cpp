// One MCP server from the command line, as the agents' own `mcp add` take it:
// installed, listed, switched off and on, removed and restored like any MCP
// resource, its values kept owner-only and never shown.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/project_fixture.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ReadFile;
using testsupport::WriteFile;
using Args = std::vector<std::string>;

// Contains no "=", so the misuse test can also pass it as a malformed --env value.
constexpr char kSecret[] = "s3cret-value";

// Keeps only the permission bits. A path that cannot be examined gives 0, which matches neither
// 0700 nor 0600, so a missing file fails the check too.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

class AddMcpTest : public ProjectTest {
 protected:
  // The agents' files are put in place for every test, so ~/.claude.json can be parsed even after
  // runs that write nothing.
  void SetUp() override {
    ProjectTest::SetUp();
    AgentFolders();
  }
  // Reads the file anew on each call, so a result always reflects the latest run.
  json ClaudeServers() { return json::parse(ReadFile(home() / ".claude.json"))["mcpServers"]; }
  json Lock(const fs::path& p) { return json::parse(ReadFile(p)); }
  // Runs and checks that nothing the run says shows the secret.
  testing::ProcessResult RunQuiet(const Args& args) {
    auto r = Run(args);
    EXPECT_EQ(r.Out.find(kSecret), std::string::npos) << r.Out;
    EXPECT_EQ(r.Err.find(kSecret), std::string::npos) << r.Err;
    return r;
  }
};

TEST_F(AddMcpTest, AServerWithItsCommandLivesOnLikeAnyMcpResource) {
  // Everything after "--" belongs to the server: this "-y" must reach its args instead of
  // answering hivekit's own prompts.
  auto r = RunQuiet({"add", "--mcp", "demo", "--env", std::string("TOKEN=") + kSecret, "-a",
                     "claude-code,codex", "--", "node", "server.js", "-y", "--port=0"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  const json want{{"type", "stdio"},
                  {"command", "node"},
                  {"args", {"server.js", "-y", "--port=0"}},
                  {"env", {{"TOKEN", kSecret}}}};
  EXPECT_EQ(ClaudeServers()["demo"], want);
  const std::string codex = ReadFile(home() / ".codex" / "config.toml");
  EXPECT_NE(codex.find("[mcp_servers.demo]"), std::string::npos) << codex;

  const fs::path definition = home() / ".hivekit" / "mcp-servers" / "demo";
  // The definition holds the secret in plain text, as checked below, so both the folder and the
  // file must be closed to other users.
  EXPECT_EQ(Mode(definition), 0700u);
  EXPECT_EQ(Mode(definition / ".mcp.json"), 0600u);
  EXPECT_NE(ReadFile(definition / ".mcp.json").find(kSecret), std::string::npos);
  json entry = Lock(user_lock())["resources"]["demo"];
  EXPECT_EQ(entry["type"], "mcp");
  EXPECT_EQ(entry["source"], (json{{"type", "local"}, {"url", definition.string()}}));
  EXPECT_EQ(entry["mcpServerNames"], json{"demo"});

  // disable comes last on purpose: the check after the loop expects "demo" to be gone from Codex's
  // file.
  for (const Args& args : {Args{"list"}, Args{"list", "demo", "--json"}, Args{"doctor"},
                           Args{"disable", "demo", "-a", "codex"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunQuiet(args);
  }
  EXPECT_EQ(ReadFile(home() / ".codex" / "config.toml").find("demo"), std::string::npos);
  ASSERT_EQ(RunQuiet({"enable", "demo", "-a", "codex"}).ExitCode, 0);
  // The secret is back although Codex's file had lost it, so enable must restore the values and
  // not just the server's name.
  EXPECT_NE(ReadFile(home() / ".codex" / "config.toml").find(kSecret), std::string::npos);

  // Restored as any recorded resource is.
  WriteFile(home() / ".claude.json", testsupport::kClaudeUserJson);
  // Without a source, add restores what the lock file records. ~/.claude.json was just reset to
  // the fixture's text, so "demo" can only come from this run.
  r = RunQuiet({"add"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(ClaudeServers()["demo"], want);

  r = RunQuiet({"remove", "demo", "-y"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_FALSE(ClaudeServers().contains("demo"));
  // Removing the resource also deletes its definition folder, and with it the stored secret.
  EXPECT_FALSE(fs::exists(definition));
}

TEST_F(AddMcpTest, ARemoteServerWithItsHeaders) {
  // Gives headers in both accepted forms, "Name: value" and "Name=value". The first splits at the
  // colon, leaving "Bearer ..." as the value; the second gives X-Team the value core.
  auto r = RunQuiet({"add", "--mcp", "web", "--url", "https://mcp.example.test/mcp", "--header",
                     std::string("Authorization: Bearer ") + kSecret, "--header", "X-Team=core",
                     "-a", "claude-code", "--json"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  // The whole standard output is parsed, so with --json nothing else may be printed there.
  EXPECT_EQ(json::parse(r.Out)["name"], "web");
  EXPECT_EQ(ClaudeServers()["web"],
            (json{{"type", "http"},
                  {"url", "https://mcp.example.test/mcp"},
                  {"headers",
                   {{"Authorization", std::string("Bearer ") + kSecret}, {"X-Team", "core"}}}}));
}

// The project's own folder holds the definition, and its lock file names it
// relative to the project: checked out elsewhere, it restores.
TEST_F(AddMcpTest, AProjectServerRestoresWhereverTheProjectIs) {
  auto r =
      Run({"add", "--mcp", "tool", "--scope", "project", "-a", "claude-code", "--", "tool-mcp"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  // A project entry uses a relative "path", where the user-scope entry above has an absolute
  // "url".
  EXPECT_EQ(Lock(project() / "hivekit-lock.json")["resources"]["tool"]["source"],
            (json{{"type", "local"}, {"path", ".hivekit/mcp-servers/tool"}}));
  EXPECT_TRUE(fs::exists(project() / ".hivekit" / "mcp-servers" / "tool" / ".mcp.json"));

  const fs::path elsewhere = home() / "checkout" / "app";
  fs::create_directories(elsewhere.parent_path());
  // Removed before the move, so the server found there later must have been written by the
  // restore.
  fs::remove(project() / ".mcp.json");
  fs::rename(project(), elsewhere);
  // The runs must start inside the moved project, since its old folder no longer exists.
  fs::current_path(elsewhere);
  r = Run({"add", "--scope", "project"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("恢复成功: tool -> claude-code (project)"), std::string::npos) << r.Out;
  EXPECT_EQ(json::parse(ReadFile(elsewhere / ".mcp.json"))["mcpServers"]["tool"]["command"],
            "tool-mcp");
  fs::create_directories(project());  // for the fixture's tear-down
}

// The folder has no manifest, so the resource is called "team-servers" after it, while the server
// inside keeps its own name, "db".
TEST_F(AddMcpTest, AFolderHoldingOnlyMcpJsonIsAnMcpResourceNamedAfterIt) {
  fs::path only = sources() / "team-servers";
  WriteFile(only / ".mcp.json", R"({"mcpServers": {"db": {"command": "db-mcp"}}})");
  auto r = Run({"add", only.string(), "-a", "claude-code", "--json"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  json out = json::parse(r.Out);
  EXPECT_EQ(out["name"], "team-servers");
  EXPECT_EQ(out["type"], "mcp");
  EXPECT_EQ(ClaudeServers()["db"]["command"], "db-mcp");
}

TEST_F(AddMcpTest, MisuseIsNamedBeforeAnythingIsWritten) {
  struct Case {
    Args args;
    std::string message;
  } cases[] = {
      {{"add", "--mcp", "x"}, "--mcp 需要 -- <command> [args...] 或 --url <url>"},
      {{"add", "--env", "A=1", "--", "cmd"}, "--env 只能与 --mcp 一起使用"},
      {{"add", "--mcp", "x", "--url", "https://h.test", "--", "cmd"},
       "--url 与 -- <command> 只能给出一个"},
      {{"add", "--mcp", "x", "--env", kSecret, "--", "cmd"}, "第 1 个 --env 的取值应为 KEY=VALUE"},
      {{"add", "--mcp", "x", "--header", "A=1", "--", "cmd"},
       "--header 只用于 --url 的远程 server；以命令启动的 server 用 --env"},
      {{"add", "--mcp", "x", "--url", "ftp://h.test"}, "--url 应为 http:// 或 https:// 开头的地址"},
      {{"add", "--mcp", "../x", "--", "cmd"}, "非法的名称 \"../x\": 必须是单个目录名"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The shared options go before the case's own, because after a "--" they would be taken as
    // part of the server's command. The case's leading "add" is skipped, as it is already here.
    Args args{"add", "-a", "claude-code", "--json"};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    // One case passes the secret itself as a malformed --env, so the message has to give its
    // position (第 1 个) and not its text.
    auto r = RunQuiet(args);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(json::parse(r.Out)["error"]["message"], c.message) << r.Out;
  }
  // Checked once after all cases: a single one that wrote a definition before failing would show
  // here.
  EXPECT_FALSE(fs::exists(home() / ".hivekit" / "mcp-servers"));
  EXPECT_FALSE(ClaudeServers().contains("x"));
}

}  // namespace
}  // namespace hivekit::e2e
