// `hivekit add` as a user meets it: local folders, git URLs and lock files as
// sources, Claude Code and Codex homes with files of their own, both scopes,
// and what happens to the lock files when runs overlap, are killed, or meet a
// lock file they cannot read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/cleanpath.hpp"
#include "e2e/e2e.hpp"
#include "e2e/git_remote.hpp"
#include "e2e/project_fixture.hpp"
#include "support/agent_home.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ReadFile;
using testsupport::WriteFile;
using Args = std::vector<std::string>;

// An absolute location from the build, because the fixture changes the working directory before a
// test body runs.
const fs::path kExamples = fs::path(HIVEKIT_SOURCE_DIR) / "examples";

// The last argument turns exceptions off: text that isn't JSON yields a discarded value, which a
// test can check for and report with its own message.
json Parse(const std::string& text) { return json::parse(text, nullptr, false); }

class AddTest : public ProjectTest {
 protected:
  fs::path project_lock() const { return project() / "hivekit-lock.json"; }

  // The folder is used through its path alone, after the helper object that wrote it is gone. Its
  // name doubles as the resource name.
  fs::path Pack(const std::string& name, std::initializer_list<std::string_view> subs) {
    return testsupport::PackFolder(sources() / name, name, subs).path();
  }
  fs::path Skill(const std::string& name) {
    return testsupport::SkillFolder(sources() / name, name).path();
  }

  // A damaged lock file comes back as a discarded value, not as an exception.
  json Lock(const fs::path& path) { return Parse(ReadFile(path)); }

  // The sandbox's environment, for runs the fixture's Run cannot express.
  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) {
    // The environment is built from nothing, so the developer's own settings can't leak into a
    // run. HOME points into the sandbox, which also keeps the user's git configuration out.
    std::vector<std::string> env{"HOME=" + home().string(), "NO_COLOR=", "HIVEKIT_NO_UPDATE=1",
                                 "PATH=/usr/local/bin:/usr/bin:/bin"};
    // Sanitizer options are the one thing passed through, so an instrumented program runs with the
    // settings chosen for the test run.
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
    // Extra entries are appended to the fixed ones, so they are meant for names that are not set
    // above.
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  // Like the fixture's Run but with a time limit, for runs that are to be cut off or that might
  // hang. HIVEKIT_BINARY must name the program under test.
  testing::ProcessResult RunFor(const Args& args, std::chrono::milliseconds limit) {
    return testing::RunProcess(std::getenv("HIVEKIT_BINARY"), args, Env(), limit);
  }

  GitRemotes Remotes() { return GitRemotes(home(), Env()); }

  // A bare repository reached as https://github.com/<repo>.git and
  // git@github.com:<repo>.git through git's URL rewriting; returns the
  // environment that does the rewriting.
  std::vector<std::string> GithubRemote(const std::string& repo, const fs::path& content) {
    GitRemotes remotes = Remotes();
    remotes.Push(repo, content);
    return remotes.GithubRedirect();
  }
};

// Codex lists a skill it reaches through a link into a plugin's folder as
// "<plugin>:<skill>"; it gets copies, listed under their own names.
TEST_F(AddTest, SkillPackGoesIntoEveryDetectedAgentAndIsRecorded) {
  AgentFolders();
  fs::path pack = Pack("review-kit", {"code-review", "commit-message"});

  auto r = Run({"add", pack.string()});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("\n━━━━━ claude-code ━━━━━"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("\n━━━━━ codex ━━━━━"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("锁文件已更新: " + user_lock().string()), std::string::npos) << r.Out;
  for (const char* sub : {"code-review", "commit-message"}) {
    fs::path link = home() / ".claude" / "skills" / sub;
    ASSERT_TRUE(fs::is_symlink(link)) << link;
    EXPECT_EQ(fs::read_symlink(link), pack / "skills" / sub);
    fs::path copy = home() / ".codex" / "skills" / sub;
    EXPECT_FALSE(fs::is_symlink(copy)) << copy;
    EXPECT_EQ(ReadFile(copy / "SKILL.md"), ReadFile(pack / "skills" / sub / "SKILL.md"));
  }
  json entry = Lock(user_lock())["resources"]["review-kit"];
  EXPECT_EQ(entry["type"], "skill");
  EXPECT_EQ(entry["source"], (json{{"type", "local"}, {"url", pack.string()}}));
  EXPECT_EQ(entry["subSkills"], (json{"code-review", "commit-message"}));
  EXPECT_EQ(entry["installations"],
            (json{{{"agent", "claude-code"}, {"mode", "symlink"}, {"scope", "user"}},
                  {{"agent", "codex"}, {"mode", "copy"}, {"scope", "user"}}}));
  EXPECT_EQ(entry["integrity"].get<std::string>().size(), 23u);
  // Claude Code's own files are not a skill install's business.
  EXPECT_EQ(ReadFile(home() / ".claude" / "settings.json"), testsupport::kClaudeSettingsJson);

  // A new version without one sub-skill takes the orphan away.
  fs::remove_all(pack / "skills" / "commit-message");
  r = Run({"add", pack.string()});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(home() / ".claude" / "skills" / "commit-message")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home() / ".codex" / "skills" / "commit-message")));
  EXPECT_EQ(Lock(user_lock())["resources"]["review-kit"]["subSkills"], json{"code-review"});
}

TEST_F(AddTest, AHandWrittenSkillInTheWayIsKeptAndForceBacksItUp) {
  AgentFolders();
  fs::path mine = home() / ".claude" / "skills" / "code-review";
  WriteFile(mine / "SKILL.md", "my own review notes");
  fs::path pack = Pack("review-kit", {"code-review"});

  auto r = Run({"add", pack.string(), "-a", "claude-code"});
  EXPECT_NE(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_NE((r.Out + r.Err).find(mine.string()), std::string::npos) << r.Out << r.Err;
  EXPECT_NE((r.Out + r.Err).find("--force"), std::string::npos) << r.Out << r.Err;
  ASSERT_FALSE(fs::is_symlink(mine));
  EXPECT_EQ(ReadFile(mine / "SKILL.md"), "my own review notes");

  // Codex has the user's own folder of the same name too: each is kept.
  WriteFile(home() / ".codex" / "skills" / "code-review" / "SKILL.md", "codex notes");
  r = Run({"add", pack.string(), "-a", "claude-code,codex", "--force"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(fs::is_symlink(mine));
  fs::path backups = home() / ".hivekit" / "backup";
  std::vector<std::string> kept;
  for (const auto& e : fs::recursive_directory_iterator(backups))
    if (e.path().filename() == "SKILL.md") kept.push_back(ReadFile(e.path()));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"codex notes", "my own review notes"}));
  EXPECT_NE(r.Out.find(backups.string()), std::string::npos) << r.Out;
}

// A server the user wrote into ~/.claude.json by hand, under the name of one
// the resource brings, holds their command and token: add refuses to replace
// it, and --force keeps a private copy first.
TEST_F(AddTest, TheUsersOwnMcpServerIsKeptAndForceBacksItUp) {
  AgentFolders();
  json claude = Parse(testsupport::kClaudeUserJson);
  claude["mcpServers"]["clock"] = {{"command", "my-clock"}, {"env", {{"TOKEN", "s3cret"}}}};
  WriteFile(home() / ".claude.json", claude.dump(2));
  const fs::path clock = kExamples / "clock-mcp";

  auto r = Run({"add", clock.string(), "-y", "-a", "claude-code,codex"});
  EXPECT_NE(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("安装到 claude-code 失败: " + (home() / ".claude.json").string() +
                       " 中已有同名的 MCP server \"clock\""),
            std::string::npos)
      << r.Out;
  EXPECT_EQ(Parse(ReadFile(home() / ".claude.json")), claude);
  EXPECT_NE(ReadFile(home() / ".codex" / "config.toml").find("[mcp_servers.clock]"),
            std::string::npos);

  r = Run({"add", clock.string(), "-y", "-a", "claude-code", "--force"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  fs::path backups = home() / ".hivekit" / "backup";
  std::vector<fs::path> kept;
  for (const auto& e : fs::recursive_directory_iterator(backups))
    if (e.is_regular_file()) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(Parse(ReadFile(kept[0])), claude["mcpServers"]["clock"]);
  EXPECT_NE(r.Out.find("备份到 " + kept[0].string()), std::string::npos) << r.Out;
  EXPECT_EQ(Parse(ReadFile(home() / ".claude.json"))["mcpServers"]["clock"]["command"], "python3");

  // Now hivekit's: installed again without asking, and removed with the resource.
  r = Run({"add", clock.string(), "-y", "-a", "claude-code"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  r = Run({"remove", "clock-mcp", "-y"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_FALSE(Parse(ReadFile(home() / ".claude.json"))["mcpServers"].contains("clock"));
  EXPECT_EQ(Parse(ReadFile(kept[0])), claude["mcpServers"]["clock"]);
}

TEST_F(AddTest, McpResourceGoesIntoClaudeCodeAndCodexKeepingTheirSettings) {
  AgentFolders();
  auto r = Run({"add", (kExamples / "clock-mcp").string(), "--json", "-a", "claude-code,codex"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(Parse(r.Out), (json{{"failedAgents", json::array()},
                                {"installations",
                                 {{{"agent", "claude-code"}, {"mode", "copy"}, {"scope", "user"}},
                                  {{"agent", "codex"}, {"mode", "copy"}, {"scope", "user"}}}},
                                {"name", "clock-mcp"},
                                {"type", "mcp"},
                                {"version", "1.0.0"}}))
      << r.Out;

  const std::string server_py =
      (home() / ".hivekit" / "skillcache" / "mcp" / "clock-mcp" / "mcp" / "server.py").string();
  json claude = Parse(ReadFile(home() / ".claude.json"));
  EXPECT_EQ(claude["mcpServers"]["clock"], (json{{"command", "python3"},
                                                 {"args", {server_py}},
                                                 {"env", {{"CLOCK_DEFAULT_TZ", "UTC"}}}}));
  EXPECT_EQ(claude["numStartups"], 42);
  EXPECT_EQ(claude["mcpServers"]["github"]["url"], "https://api.githubcopilot.com/mcp/");
  EXPECT_TRUE(claude["projects"]["/home/dev/work/app"]["hasTrustDialogAccepted"]);
  EXPECT_TRUE(fs::exists(server_py));

  std::string codex = ReadFile(home() / ".codex" / "config.toml");
  EXPECT_NE(codex.find("[mcp_servers.clock]"), std::string::npos) << codex;
  EXPECT_NE(codex.find(server_py), std::string::npos) << codex;
  // The user's file is kept byte for byte; the new server follows it.
  EXPECT_TRUE(codex.starts_with(testsupport::kCodexConfigToml)) << codex;
  EXPECT_FALSE(fs::exists(home() / ".codex" / "config.toml.hivekit.bak"));

  EXPECT_EQ(Lock(user_lock())["resources"]["clock-mcp"]["mcpServerNames"], json{"clock"});
}

// A script has nobody to answer: optional values take their defaults, for
// add and updateall alike, and a required value nobody gave is named.
TEST_F(AddTest, InAScriptNothingPrompts) {
  AgentFolders();
  auto r = Run({"add", (kExamples / "clock-mcp").string(), "-a", "claude-code"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(Parse(ReadFile(home() / ".claude.json"))["mcpServers"]["clock"]["env"],
            (json{{"CLOCK_DEFAULT_TZ", "UTC"}}));
  r = Run({"updateall", "-a", "claude-code"},
          {"HIVEKIT_INDEX_REPO_URL=file://" + (home() / "no-index.git").string()});
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;

  fs::path keyed = testsupport::McpFolder(sources() / "keyed", "keyed").path();
  WriteFile(keyed / ".claude-plugin/plugin.json",
            testsupport::ManifestJson(
                "keyed", "1.0.0",
                R"("userConfig": {"API_KEY": {"description": "key", "required": true}})"));
  r = Run({"add", keyed.string(), "-a", "claude-code"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Err.find("非交互模式下缺少必填值: API_KEY"), std::string::npos) << r.Err;
  r = Run({"add", keyed.string(), "-a", "claude-code"}, {"API_KEY=k-1"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(Parse(ReadFile(home() / ".claude.json"))["mcpServers"]["keyed"]["env"]["API_KEY"],
            "k-1");
}

// A renamed server leaves every agent that had it, also one this run does not
// install into; the user's own servers and the servers other resources record stay.
TEST_F(AddTest, ReaddingAnMcpResourceRemovesTheServersItNoLongerHas) {
  AgentFolders();
  auto servers = [](const std::string& first) {
    return R"({"mcpServers": {")" + first + R"(": {"command": "a"}, "keep": {"command": "b"}}})";
  };
  fs::path tool = testsupport::McpFolder(sources() / "tool", "tool").path();
  WriteFile(tool / ".mcp.json", servers("old-name"));
  fs::path other = testsupport::McpFolder(sources() / "other", "other").path();
  WriteFile(other / ".mcp.json", R"({"mcpServers": {"new-name-2": {"command": "c"}}})");
  ASSERT_EQ(Run({"add", tool.string(), "-y", "-a", "claude-code,codex,cursor"}).ExitCode, 0);
  ASSERT_EQ(Run({"add", other.string(), "-y", "-a", "claude-code"}).ExitCode, 0);
  // Cursor's servers wait in the stash, from which enable would put them back.
  ASSERT_EQ(Run({"disable", "tool", "-a", "cursor"}).ExitCode, 0);

  WriteFile(tool / ".mcp.json", servers("new-name"));
  auto r = Run({"add", tool.string(), "-y", "-a", "claude-code"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("已从 codex 清理 MCP 配置 \"old-name\"（新定义中已没有它）"),
            std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("已从 cursor 的停用快照中去掉 MCP \"old-name\""), std::string::npos)
      << r.Out;
  const std::string stash = ReadFile(home() / ".hivekit" / "disabled" / "tool.json");
  EXPECT_EQ(stash.find("old-name"), std::string::npos) << stash;
  EXPECT_NE(stash.find("keep"), std::string::npos) << stash;
  json claude = Parse(ReadFile(home() / ".claude.json"))["mcpServers"];
  for (const char* name : {"new-name", "keep", "new-name-2", "github"})
    EXPECT_TRUE(claude.contains(name)) << name << claude;
  EXPECT_FALSE(claude.contains("old-name")) << claude;
  const std::string codex = ReadFile(home() / ".codex" / "config.toml");
  EXPECT_EQ(codex.find("old-name"), std::string::npos) << codex;
  EXPECT_NE(codex.find("[mcp_servers.keep]"), std::string::npos) << codex;
  EXPECT_EQ(Lock(user_lock())["resources"]["tool"]["mcpServerNames"], (json{"keep", "new-name"}));

  // Renamed once more, in JSON: both names appear.
  WriteFile(tool / ".mcp.json", servers("third"));
  r = Run({"add", tool.string(), "--json", "-a", "claude-code"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(Parse(r.Out)["removedServers"],
            (json{{{"agent", "claude-code"}, {"scope", "user"}, {"server", "new-name"}}}))
      << r.Out;
}

// Servers listed at the top level of .mcp.json install as wrapped ones do.
TEST_F(AddTest, AnMcpResourceWithItsServersAtTheTopLevelInstalls) {
  AgentFolders();
  fs::path flat = testsupport::McpFolder(sources() / "flat", "flat").path();
  WriteFile(flat / ".mcp.json", R"({"db": {"command": "db-mcp", "args": ["--ro"]}})");
  auto r = Run({"add", flat.string(), "-y", "-a", "claude-code"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(Parse(ReadFile(home() / ".claude.json"))["mcpServers"]["db"],
            (json{{"command", "db-mcp"}, {"args", {"--ro"}}}));
  EXPECT_EQ(Lock(user_lock())["resources"]["flat"]["mcpServerNames"], json{"db"});
}

// A server that no agent could start (Claude Code skips it, Codex refuses its
// whole file) is refused by name, and nothing at all is written.
TEST_F(AddTest, AnMcpServerWithNeitherCommandNorURLIsRefusedWritingNothing) {
  AgentFolders();
  struct Case {
    const char* mcp_json;
    std::string error;
  } cases[] = {
      {R"({"mcpServers": {"x": {"type": "stdio", "args": [], "env": {}}}})",
       "MCP server \"x\" 既没有 command 也没有 url"},
      {R"({"mcpServers": {"ok": {"command": "ok-mcp"}, "blank": {"command": " "},
           "none": {"env": {"K": "${CLAUDE_PLUGIN_ROOT}"}}}})",
       "MCP server \"blank\"、\"none\" 既没有 command 也没有 url"},
  };
  const std::string claude = ReadFile(home() / ".claude.json");
  const std::string codex = ReadFile(home() / ".codex" / "config.toml");
  for (const Case& c : cases) {
    fs::path dir = testsupport::McpFolder(sources() / "broken", "broken").path();
    WriteFile(dir / ".mcp.json", c.mcp_json);
    auto r = Run({"add", dir.string(), "-y", "-a", "claude-code,codex"});
    EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
    EXPECT_NE((r.Out + r.Err).find(c.error), std::string::npos) << r.Out << r.Err;
  }
  EXPECT_EQ(ReadFile(home() / ".claude.json"), claude);
  EXPECT_EQ(ReadFile(home() / ".codex" / "config.toml"), codex);
  EXPECT_FALSE(fs::exists(user_lock()));
  EXPECT_FALSE(fs::exists(home() / ".hivekit" / "skillcache" / "mcp" / "broken"));
}

// Codex keeps MCP servers only for the user: a project install lands in the
// user scope and is recorded in the user's lock file, with the scope it was
// asked for.
TEST_F(AddTest, ProjectMcpThatFallsBackToTheUserIsRecordedInBothLockFiles) {
  AgentFolders();
  // One command with two outcomes: claude-code can hold the server in the project, codex can't, so
  // each agent's installation goes into a different lock file.
  auto r = Run({"add", (kExamples / "clock-mcp").string(), "--scope", "project", "-y", "-a",
                "claude-code,codex"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("锁文件已更新: " + user_lock().string()), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("锁文件已更新: " + project_lock().string()), std::string::npos) << r.Out;

  // The project's file lists claude-code alone. Codex's entry belongs where its server really is,
  // or a later run would look for it in the project.
  EXPECT_EQ(Lock(project_lock())["resources"]["clock-mcp"]["installations"],
            (json{{{"agent", "claude-code"}, {"mode", "copy"}, {"scope", "project"}}}));
  EXPECT_EQ(Lock(user_lock())["resources"]["clock-mcp"]["installations"],
            (json{{{"agent", "codex"},
                   {"mode", "copy"},
                   {"scope", "user"},
                   {"requestedScope", "project"}}}));
  // The server is in the project's .mcp.json and must not also be in the user's settings, which
  // would make it available in other projects.
  EXPECT_TRUE(Parse(ReadFile(project() / ".mcp.json"))["mcpServers"].contains("clock"));
  EXPECT_FALSE(Parse(ReadFile(home() / ".claude.json"))["mcpServers"].contains("clock"));
}

TEST_F(AddTest, GithubURLsInBothFormsRecordTheSameRepository) {
  AgentFolders();
  auto env = GithubRemote("acme/lint-rules", Skill("lint-rules"));
  for (const char* url :
       {"https://github.com/acme/lint-rules.git", "git@github.com:acme/lint-rules.git"}) {
    fs::remove(user_lock());
    auto r = Run({"add", url, "-a", "claude-code"}, env);
    ASSERT_EQ(r.ExitCode, 0) << url << "\n" << r.Out << r.Err;
    json source = Lock(user_lock())["resources"]["lint-rules"]["source"];
    // The commit it came at, which the remote's is later compared with.
    EXPECT_EQ(source.value("commit", "").size(), 40u) << source;
    source.erase("commit");
    EXPECT_EQ(source, (json{{"type", "github"}, {"repo", "acme/lint-rules"}})) << url;
    fs::path target = home() / ".claude" / "skills" / "lint-rules";
    EXPECT_TRUE(fs::exists(target / "SKILL.md")) << url;
  }
}

TEST_F(AddTest, RestoreInstallsEveryRecordedInstallationAndLeavesTheLockFileAlone) {
  AgentFolders();
  // There is no project lock file yet, so asking for a restore in that scope is an error, not an
  // empty success.
  auto missing = Run({"add", "--scope", "project"});
  EXPECT_EQ(missing.ExitCode, 1);
  EXPECT_NE(missing.Err.find("项目锁文件不存在"), std::string::npos) << missing.Err;

  fs::path pack = Pack("team-pack", {"plan", "verify"});
  auto git_env = GithubRemote("acme/lint-rules", Skill("lint-rules"));
  // Four entries, two of them good. team-pack is to be copied and lint-rules linked; from-index
  // has a relative source without a path, and "../escape" is a name that would leave the skills
  // folder. One bad entry must not keep the others from being restored.
  const std::string lock_text = R"({
  "version": 2,
  "resources": {
    "team-pack": {
      "type": "skill", "version": "1.0.0",
      "source": {"type": "local", "url": ")" +
                                pack.string() + R"("},
      "integrity": "sha256-0000000000000000",
      "installations": [{"agent": "codex", "mode": "copy", "scope": "project"}],
      "installedAt": "2025-01-01T00:00:00.000Z", "updatedAt": "2025-01-01T00:00:00.000Z",
      "subSkills": ["plan", "verify"]
    },
    "lint-rules": {
      "type": "skill", "version": "1.0.0",
      "source": {"type": "github", "repo": "acme/lint-rules"},
      "integrity": "sha256-0000000000000000",
      "installations": [{"agent": "claude-code", "mode": "symlink", "scope": "project", "disabled": true}],
      "installedAt": "2025-01-01T00:00:00.000Z", "updatedAt": "2025-01-01T00:00:00.000Z"
    },
    "from-index": {
      "type": "skill", "version": "1.0.0", "source": {"type": "relative"},
      "integrity": "", "installations": [{"agent": "codex", "mode": "symlink", "scope": "project"}],
      "installedAt": "", "updatedAt": ""
    },
    "../escape": {
      "type": "skill", "version": "1.0.0",
      "source": {"type": "local", "url": ")" +
                                pack.string() + R"("},
      "integrity": "", "installations": [{"agent": "codex", "mode": "copy", "scope": "project"}],
      "installedAt": "", "updatedAt": ""
    }
  }
}
)";
  WriteFile(project_lock(), lock_text);

  // add without a source restores from the lock file. The exit code is 1 because two entries fail,
  // although the other two are installed.
  auto r = Run({"add", "--json"}, git_env);
  EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
  json doc = Parse(r.Out);
  EXPECT_EQ(doc["data"], (json{{"failCount", 2}, {"successCount", 2}})) << r.Out;
  EXPECT_EQ(doc["error"]["message"], "2 个资源恢复失败");

  for (const char* sub : {"plan", "verify"}) {
    fs::path copy = project() / ".codex" / "skills" / sub;
    // The recorded mode decides: team-pack says copy, so real files are expected here even though
    // a link is what a fresh local install makes.
    EXPECT_FALSE(fs::is_symlink(copy)) << copy;
    EXPECT_TRUE(fs::is_regular_file(copy / "SKILL.md")) << copy;
  }
  // Recorded as symlink and as disabled, and the link is there nonetheless: the disabled mark
  // doesn't keep an entry from being restored.
  EXPECT_TRUE(fs::is_symlink(project() / ".claude" / "skills" / "lint-rules"));
  // Restoring reads the lock file and must not touch it, down to its hand-made layout.
  EXPECT_EQ(ReadFile(project_lock()), lock_text);

  // The second run finds the skills in place and arrives at the same counts, this time as text
  // with a reason for each failure.
  auto text = Run({"add"}, git_env);
  EXPECT_NE(text.Out.find("恢复失败: from-index -> codex: relative 锁条目缺少 path"),
            std::string::npos)
      << text.Out;
  EXPECT_NE(text.Out.find("恢复成功: team-pack -> codex (project)"), std::string::npos) << text.Out;
  EXPECT_NE(text.Out.find("\n恢复完成: 成功 2 个，失败 2 个"), std::string::npos) << text.Out;
}

TEST_F(AddTest, ArgumentsThatCannotBeInstalledFailWithTheirReason) {
  AgentFolders();
  // The error is the part of the message that tells the reason, so the rest of the output may
  // change without breaking the table.
  struct Case {
    Args args;
    std::string error;
  } cases[] = {
      // A bare name goes to the registry, which needs a login or a worker token.
      {{"add", "my-skill"}, "未配置 MAV Token 或 Worker Token"},
      {{"add", "./x", "--type"}, "--type 缺少参数值"},
      {{"add", "./does-not-exist"}, "目录不存在: "},
      // Without ".git" an https address is a registry name, never cloned.
      {{"add", "https://github.com/acme/lint-rules"}, "未配置 MAV Token 或 Worker Token"},
  };
  for (const Case& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.ExitCode, 1) << ::testing::PrintToString(c.args);
    EXPECT_NE(r.Err.find(c.error), std::string::npos) << r.Err;
  }
  // A failed add must not leave a lock file behind, not even an empty one. The check after the
  // loop covers the four runs together.
  EXPECT_FALSE(fs::exists(user_lock()));
}

// "." and ".." are folders and file:// is git; a bare word is a registry
// name, and when it also names a folder here the failure says how to mean that.
TEST_F(AddTest, LocalPathsAreNeverRegistryNames) {
  AgentFolders();
  const std::string skill_md = "---\nname: notes\ndescription: Take notes.\n---\n";
  WriteFile(project() / "SKILL.md", skill_md);
  WriteFile(project() / "sub" / "keep.txt", "");
  WriteFile(project() / "my-skill" / "SKILL.md", skill_md);
  WriteFile(sources() / "repo" / "SKILL.md", "---\nname: from-git\ndescription: Cloned.\n---\n");
  const fs::path bare = Remotes().Push("repo", sources() / "repo");

  struct Case {
    fs::path cwd;
    std::string arg;
    std::string installed;  // the lock entry made, or empty for a failure
    std::string source;     // its source type
    std::string suggestion{};
  } cases[] = {
      {project(), ".", "notes", "local"},
      {project() / "sub", "..", "notes", "local"},
      {project(), "file://" + bare.string(), "from-git", "url"},
      {project(), "my-skill", "", "",
       "建议: 当前目录下有文件夹 my-skill，要安装它请用 hivekit add ./my-skill"},
      {project(), "no-such-folder", "", "", "建议: 请使用 hivekit find 搜索可用资源"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    fs::current_path(c.cwd);
    auto r = Run({"add", c.arg, "-a", "claude-code"}, {"GIT_CONFIG_NOSYSTEM=1"});
    if (c.installed.empty()) {
      EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
      EXPECT_NE(r.Err.find(c.suggestion), std::string::npos) << r.Err;
      continue;
    }
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_EQ(Lock(user_lock())["resources"][c.installed]["source"]["type"], c.source);
  }
  fs::current_path(project());
}

// A resource folder is anyone's: a name that would reach folders and
// terminals with control characters, front matter whose name or description
// is no text, and front matter too large or too deeply nested for the parser
// are each refused at once, naming the file and what is wrong with it.
TEST_F(AddTest, BadNamesAndFrontMatterAreRefusedNamingTheFile) {
  AgentFolders();
  auto skill_md = [](std::string_view front) {
    return "---\n" + std::string(front) + "---\n# body\n";
  };
  struct Case {
    std::string name;
    std::string file;  // relative to the folder
    std::string text;
    std::string error;  // follows the file's path
  };
  const Case cases[] = {
      {"manifest-name", ".claude-plugin/plugin.json",
       testsupport::ManifestJson("evil\\u001b]0;x\\u0007"), ": name: 不能含控制字符"},
      {"control-name", "SKILL.md", skill_md("name: \"a\\e[2J\\nb\"\ndescription: d\n"),
       " 的 front matter 有误: name 含控制字符"},
      {"list-name", "SKILL.md", skill_md("name:\n  - a\ndescription: d\n"),
       " 的 front matter 有误: name 是列表，应是一段文字"},
      {"aliased-mapping", "SKILL.md", skill_md("m: &m {a: b}\nname: n\ndescription: *m\n"),
       " 的 front matter 有误: description 是映射，应是一段文字"},
      {"empty-name", "SKILL.md", skill_md("name: \"\"\ndescription: d\n"),
       " 的 front matter 有误: name 为空"},
      {"nested", "SKILL.md",
       skill_md("name: n\ndescription: d\nx: " + std::string(5000, '[') + "\n"),
       " 第 4 行的 YAML front matter 失败: 嵌套超过 64 层"},
      {"large", "SKILL.md",
       skill_md("name: n\ndescription: d\nx: " + std::string(200'000, '[') +
                std::string(200'000, ']') + "\n"),
       " 的 YAML front matter 超过 32768 字节，不予解析"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = sources() / c.name;
    WriteFile(dir / c.file, c.text);
    auto r = RunFor({"add", dir.string(), "-a", "claude-code"}, std::chrono::seconds(30));
    EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
    EXPECT_NE(r.Err.find((dir / c.file).string() + c.error), std::string::npos) << r.Err;
    EXPECT_EQ(r.Err.find("不存在"), std::string::npos) << r.Err;
    EXPECT_EQ(r.Err.find('\x1b'), std::string::npos) << r.Err;
  }
  EXPECT_FALSE(fs::exists(home() / ".claude" / "skills"));
  EXPECT_FALSE(fs::exists(user_lock()));
}

// A server's name in an MCP resource is shown with its controls escaped.
TEST_F(AddTest, AnMcpServerNameIsShownEscaped) {
  AgentFolders();
  fs::path mcp = testsupport::McpFolder(sources() / "odd", "odd").path();
  WriteFile(mcp / ".mcp.json", testsupport::McpJsonText("srv\\u001b[2J\\nfake"));
  auto r = Run({"add", mcp.string(), "-a", "claude-code"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("已注入 MCP server \"srv\\x1b[2J\\x0afake\" 到 claude-code"),
            std::string::npos)
      << r.Out;
  EXPECT_EQ((r.Out + r.Err).find('\x1b'), std::string::npos) << r.Out << r.Err;
}

TEST_F(AddTest, WithoutGitAGitSourceFailsNamingGitAndWhatToDo) {
  AgentFolders();
  auto r = Run({"add", "https://github.com/acme/lint-rules.git"},
               {"PATH=" + (home() / "no-tools").string()});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Err.find("未找到程序 git(不在 PATH 中),请先安装它或把它所在的目录加入 PATH"),
            std::string::npos)
      << r.Err;
  EXPECT_EQ(r.Err.find("exec:"), std::string::npos) << r.Err;
  EXPECT_FALSE(fs::exists(user_lock()));
}

// A named pipe in a resource folder is no file to copy: the run ends with a
// message instead of waiting forever (holding the scope lock) for a writer.
TEST_F(AddTest, NamedPipeInAnMcpResourceIsRefusedWithoutHanging) {
  AgentFolders();
  fs::path mcp = testsupport::McpFolder(sources() / "piped", "piped").path();
  fs::path pipe = mcp / "events.pipe";
  // Opening a pipe for reading blocks until somebody opens it for writing, and nobody does here.
  // The resource is otherwise an ordinary one.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);

  // The limit of 30 seconds turns a hang into a failed test. Exit code 1 and the message then show
  // that the run ended by itself.
  auto r = RunFor({"add", mcp.string(), "-a", "claude-code"}, std::chrono::seconds(30));
  EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
  EXPECT_NE((r.Out + r.Err).find(pipe.string() + ": not a regular file, folder or link"),
            std::string::npos)
      << r.Out << r.Err;
  // The refusal has to come before the settings are changed, or the agent would be told of a
  // server that was never installed.
  EXPECT_FALSE(Parse(ReadFile(home() / ".claude.json"))["mcpServers"].contains("piped"));
}

// Crafted names in a shared project lock file never steer a removal outside
// the agent's folders.
TEST_F(AddTest, NamesFromTheLockFileAreCheckedBeforeAnythingIsRemoved) {
  AgentFolders();
  fs::path pack = Pack("review-kit", {"code-review"});
  // The skills folder is .claude/skills, so the name "../victim" resolves to .claude/victim, where
  // this file lies.
  WriteFile(project() / ".claude" / "victim" / "keep.txt", "mine");
  // The entry claims an older version with the sub-skill "../victim". The new pack has only
  // code-review, so by the usual rule the old sub-skill is an orphan to be removed.
  WriteFile(project_lock(), R"({"version": 2, "resources": {"review-kit": {
    "type": "skill", "version": "0.9.0", "source": {"type": "local", "url": "/x"},
    "integrity": "", "installedAt": "", "updatedAt": "", "subSkills": ["../victim"],
    "installations": [{"agent": "claude-code", "mode": "symlink", "scope": "project"}]}}})");

  auto r = Run({"add", pack.string(), "--scope", "project", "-a", "claude-code"});
  // The name makes the install fail instead of being skipped quietly, and the file outside the
  // skills folder is still there.
  EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("安装到 claude-code 失败: "), std::string::npos) << r.Out;
  EXPECT_EQ(ReadFile(project() / ".claude" / "victim" / "keep.txt"), "mine");
}

// Two runs at once, each adding its own resource: neither entry is lost, also
// when one run's install lands in the scope the other run holds.
TEST_F(AddTest, ConcurrentRunsKeepBothEntries) {
  AgentFolders();
  fs::path clock = kExamples / "clock-mcp";
  for (int round = 0; round < 3; ++round) {
    fs::path a = Skill("alpha" + std::to_string(round));
    fs::path b = Skill("beta" + std::to_string(round));
    struct Pair {
      Args first, second;
      fs::path lock;
      std::vector<std::string> names;
    } pairs[] = {
        {{"add", a.string(), "-a", "claude-code"},
         {"add", b.string(), "-a", "codex"},
         user_lock(),
         {a.filename().string(), b.filename().string()}},
        // Codex's MCP server falls back from the project to the user scope.
        {{"add", clock.string(), "--scope", "project", "-y", "-a", "codex"},
         {"add", b.string(), "-a", "claude-code"},
         user_lock(),
         {"clock-mcp", b.filename().string()}},
    };
    for (const Pair& p : pairs) {
      // Without the lock file the servers of the last round are no longer
      // recorded as hivekit's: the agents start afresh with it.
      fs::remove(p.lock);
      AgentFolders();
      testing::ProcessResult r1, r2;
      std::thread t([&] { r1 = Run(p.first); });
      r2 = Run(p.second);
      t.join();
      ASSERT_EQ(r1.ExitCode, 0) << r1.Out << r1.Err;
      ASSERT_EQ(r2.ExitCode, 0) << r2.Out << r2.Err;
      json resources = Lock(p.lock)["resources"];
      for (const std::string& name : p.names)
        EXPECT_TRUE(resources.contains(name)) << "round " << round << ": " << resources.dump();
    }
  }
}

// Killed anywhere, a run leaves the old or the new lock file, and the next
// run works.
TEST_F(AddTest, KilledRunLeavesAValidLockFile) {
  AgentFolders();
  fs::path keep = Skill("keep-me");
  ASSERT_EQ(Run({"add", keep.string()}).ExitCode, 0);
  // Kept for comparison: an unrelated entry that no killed run may damage.
  const json kept = Lock(user_lock())["resources"]["keep-me"];
  // Eight sub-skills give the run more separate steps, and so more places where a kill can hit it.
  fs::path pack = Pack("big-pack", {"a", "b", "c", "d", "e", "f", "g", "h"});

  // Spread the kill points over one whole run's length.
  auto start = std::chrono::steady_clock::now();
  // An undisturbed run measures how long the work takes on this machine, so the kill points don't
  // depend on a fixed guess.
  ASSERT_EQ(Run({"add", pack.string()}).ExitCode, 0);
  auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // The limit goes from 0 to 120 percent of the measured time. If a run takes 400 ms, the steps
  // are 0, 40, 80 and so on up to 480, so the last ones fall after the expected end.
  for (int step = 0; step <= 12; ++step) {
    // Each step starts from a lock file with keep-me alone; big-pack can then only be there if
    // this step's run got far enough to record it.
    fs::remove(user_lock());
    ASSERT_EQ(Run({"add", keep.string()}).ExitCode, 0);
    // The exit code is not checked, because whether the run finished or was killed depends on the
    // step and the machine.
    auto r = RunFor({"add", pack.string()}, whole * step / 10);
    json lock = Lock(user_lock());
    // A half-written file would not parse. This must be an ASSERT, as the checks below make no
    // sense on a discarded value.
    ASSERT_FALSE(lock.is_discarded()) << "step " << step << ": " << ReadFile(user_lock());
    // Only the installations are compared: keep-me is added anew in each step, so its times may
    // differ from those kept above.
    EXPECT_EQ(lock["resources"]["keep-me"]["installations"], kept["installations"]);
    // Either name may be present, but no third one, such as a partly written or temporary entry.
    for (const auto& [name, entry] : lock["resources"].items())
      EXPECT_TRUE(name == "keep-me" || name == "big-pack") << name;
    (void)r;
  }
  // Whatever the last run left behind, be it files or a held lock, must not get in the way of a
  // normal one.
  auto again = Run({"add", pack.string()});
  ASSERT_EQ(again.ExitCode, 0) << again.Out << again.Err;
  json resources = Lock(user_lock())["resources"];
  EXPECT_TRUE(resources.contains("keep-me") && resources.contains("big-pack"));
}

TEST_F(AddTest, ALockFileThatIsNotJsonIsNeverOverwritten) {
  AgentFolders();
  // Cut off in the middle of an entry, as a file would be after an interrupted write or a bad
  // edit.
  const std::string broken = "{\"version\": 2, \"resources\": {\"x\": {\"type\": \"skill\",";
  fs::path skill = Skill("tidy");
  struct Case {
    Args args;
    fs::path broken_lock;
  } cases[] = {
      {{"add", skill.string()}, user_lock()},
      {{"add", skill.string(), "--scope", "project", "-a", "claude-code"}, project_lock()},
      // The other scope's file is the broken one: read again before writing.
      {{"add", (kExamples / "clock-mcp").string(), "--scope", "project", "-y", "-a", "codex"},
       user_lock()},
  };
  for (const Case& c : cases) {
    // Both files are removed so that the broken one is the only lock file in the case at hand.
    fs::remove(user_lock());
    fs::remove(project_lock());
    WriteFile(c.broken_lock, broken);
    auto r = Run(c.args);
    EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
    // The message names the broken file itself, which in the last case is not the one of the scope
    // asked for.
    EXPECT_NE(r.Err.find("parse lock " + c.broken_lock.string() + ": "), std::string::npos)
        << r.Err;
    // The user may still want to rescue the contents, so they have to stay exactly as they were.
    EXPECT_EQ(ReadFile(c.broken_lock), broken);
  }
}

// The lock entry's integrity is a property of the resource alone: an OpenSSL
// configuration on the machine that its library refuses must not empty it.
TEST_F(AddTest, IntegrityDoesNotDependOnTheMachinesOpenSSLConfiguration) {
  AgentFolders();
  fs::path skill = Skill("tidy");
  fs::path conf = home() / "openssl.cnf";
  // The file asks the library to activate a provider named "none", and config_diagnostics makes
  // configuration errors count instead of being passed over.
  WriteFile(conf,
            "config_diagnostics = 1\nopenssl_conf = init\n[init]\nproviders = prov\n"
            "[prov]\nnone = none_sect\n[none_sect]\nactivate = 1\n");

  // First a run without that configuration, to learn what the value should be.
  auto r = Run({"add", skill.string(), "-a", "claude-code"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  const std::string expected = Lock(user_lock())["resources"]["tidy"]["integrity"];
  // Rules out an empty value, since two empty ones would compare equal below and prove nothing.
  ASSERT_EQ(expected.size(), 23u) << expected;

  // The second run must compute the value afresh instead of leaving an earlier entry in place.
  fs::remove(user_lock());
  r = Run({"add", skill.string(), "-a", "claude-code"}, {"OPENSSL_CONF=" + conf.string()});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(Lock(user_lock())["resources"]["tidy"]["integrity"], expected);
}

// Skills as found in the wild: plain folders with a SKILL.md whose front
// matter names and describes them, and repositories of such folders, without
// any manifest of their own.
TEST_F(AddTest, StandardSkillFoldersInstallLikeAnySkill) {
  AgentFolders();
  // Writes a minimal skill file. The extra text goes before the closing "---", so it becomes front
  // matter and has to bring its own line end.
  auto skill_md = [](const std::string& name, const std::string& extra = "") {
    return "---\nname: " + name + "\ndescription: Use for " + name + " work.\n" + extra +
           "---\n\n# " + name + "\n";
  };
  // One row for each folder shape. links and targets run in parallel: links[i] is the name in the
  // skills folder and targets[i] the place inside the source it must point to.
  struct Case {
    std::string folder;
    std::function<void(testsupport::ResourceFolder&)> build;
    std::string name, version;
    json sub_skills;                 // null: a single skill
    std::vector<std::string> links;  // ~/.claude/skills/<link> -> <folder>/<target>
    std::vector<std::string> targets;
    std::string error;  // a failure: text in the output, <dir> the folder
  } cases[] = {
      {"pdf",
       [&](auto& f) {
         // The folder is "pdf" but the front matter says "pdf-tools", and the front matter wins
         // for both the entry and the link. The version is taken from the metadata block.
         f.File("SKILL.md", skill_md("pdf-tools", "metadata:\n  version: 1.4.0\n"))
             .File("references/forms.md", "# Forms\n")
             .File("scripts/fill.py", "print('x')\n")
             .File("assets/template.pdf", "%PDF");
       },
       "pdf-tools",
       "1.4.0",
       nullptr,
       {"pdf-tools"},
       {""},
       ""},
      {"my-collection",
       [&](auto& f) {
         // There is no SKILL.md at the top, so the folders below make it a pack. Its name comes
         // from the folder and its version is 0.0.0. writing is created first, but the sub-skills
         // are listed in sorted order.
         f.File("README.md", "# Collection\n")
             .File("writing/SKILL.md", skill_md("writing"))
             .File("writing/references/style.md", "x")
             .File("debugging/SKILL.md", skill_md("debugging"))
             .File("debugging/scripts/bisect.sh", "x");
       },
       "my-collection",
       "0.0.0",
       json{"debugging", "writing"},
       {"debugging", "writing"},
       {"debugging", "writing"},
       ""},
      {"nested",
       [&](auto& f) {
         // The same kind of pack with its skills one level deeper: the links are still named xlsx
         // and docx, while their targets include "skills/".
         f.File("skills/xlsx/SKILL.md", skill_md("xlsx"))
             .File("skills/xlsx/scripts/recalc.py", "x")
             .File("skills/docx/SKILL.md", skill_md("docx"))
             .File("skills/docx/ooxml/schemas/w.xsd", "x");
       },
       "nested",
       "0.0.0",
       json{"docx", "xlsx"},
       {"docx", "xlsx"},
       {"skills/docx", "skills/xlsx"},
       ""},
      {"neither",
       [&](auto& f) {
         // A SKILL.md without front matter doesn't count as a skill, so the error is about the
         // missing plugin manifest.
         f.File("README.md", "# not a skill\n").File("SKILL.md", "# no front matter\n");
       },
       "",
       "",
       nullptr,
       {},
       {},
       ".claude-plugin/plugin.json 不存在: <dir>/.claude-plugin/plugin.json"},
      {"bad-yaml",
       [&](auto& f) { f.File("SKILL.md", "---\nname: bad\ndescription: [oops\n---\n"); },
       "",
       "",
       nullptr,
       {},
       {},
       "解析 <dir>/SKILL.md 第 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    testsupport::ResourceFolder folder(sources() / c.folder);
    c.build(folder);
    // The path is relative to the project folder and starts with "./", so it is taken as a local
    // folder. It has to be resolved before it is recorded.
    auto r = Run({"add", "./../../sources/" + c.folder, "-a", "claude-code"});
    if (!c.error.empty()) {
      EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
      std::string want = c.error;
      // "<dir>" is 5 characters long and occurs in both error texts. The real path is known only
      // once the sandbox exists.
      want.replace(want.find("<dir>"), 5, folder.path().string());
      EXPECT_NE(r.Err.find(want), std::string::npos) << r.Err;
      // Someone whose folder was not recognised should also learn of the other accepted form and
      // of the command that creates a manifest.
      if (c.folder == "neither") {
        EXPECT_NE(r.Err.find("SKILL.md"), std::string::npos) << r.Err;
        EXPECT_NE(r.Err.find("hivekit init"), std::string::npos) << r.Err;
      }
      continue;
    }
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    for (size_t i = 0; i < c.links.size(); ++i) {
      fs::path link = home() / ".claude" / "skills" / c.links[i];
      ASSERT_TRUE(fs::is_symlink(link)) << link;
      // For the single skill the target is "", and joining that leaves a slash at the end of the
      // path. CleanPath takes it off, so the comparison is with the folder itself.
      EXPECT_EQ(fs::read_symlink(link), CleanPath(folder.path() / c.targets[i]));
    }
    json entry = Lock(user_lock())["resources"][c.name];
    EXPECT_EQ(entry["type"], "skill");
    EXPECT_EQ(entry["version"], c.version);
    // The absolute path is recorded although a relative one was typed; a restore may start in
    // another folder.
    EXPECT_EQ(entry["source"], (json{{"type", "local"}, {"url", folder.path().string()}}));
    // A single skill has no subSkills member at all, and the table writes that as null.
    EXPECT_EQ(entry.contains("subSkills") ? entry["subSkills"] : json(nullptr), c.sub_skills);
  }
  // No manifest was written into the user's folders, and nothing was recorded
  // for the folders that are no skills.
  EXPECT_FALSE(fs::exists(sources() / "pdf" / ".claude-plugin"));
  // pdf-tools, my-collection and nested; the two failing folders left no entry.
  EXPECT_EQ(Lock(user_lock())["resources"].size(), 3u);

  // The lock entries restore and list like any other.
  fs::remove(home() / ".claude" / "skills" / "pdf-tools");
  // One link of a single skill and one of a pack are taken away. Removing a link leaves the source
  // folder as it is.
  fs::remove(home() / ".claude" / "skills" / "xlsx");
  // This project has no lock file, so the bare add restores from the user's.
  auto restored = Run({"add"});
  ASSERT_EQ(restored.ExitCode, 0) << restored.Out << restored.Err;
  EXPECT_TRUE(fs::exists(home() / ".claude" / "skills" / "pdf-tools" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(home() / ".claude" / "skills" / "xlsx" / "scripts" / "recalc.py"));
  auto listed = Run({"list", "--json"});
  ASSERT_EQ(listed.ExitCode, 0) << listed.Err;
  for (const char* name : {"pdf-tools", "my-collection", "nested"})
    EXPECT_NE(listed.Out.find(name), std::string::npos) << name << "\n" << listed.Out;
}

TEST_F(AddTest, ASkillRepositoryFromGitIsAPackNamedAfterTheRepository) {
  AgentFolders();
  testsupport::ResourceFolder content(sources() / "content");
  content.File("skills/plan/SKILL.md", "---\nname: plan\ndescription: Plan work.\n---\n")
      .File("skills/verify/SKILL.md", "---\nname: verify\ndescription: Verify work.\n---\n");
  auto env = GithubRemote("acme/agent-skills", content.path());
  auto r = Run({"add", "https://github.com/acme/agent-skills.git", "-a", "claude-code"}, env);
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  json entry = Lock(user_lock())["resources"]["agent-skills"];
  EXPECT_EQ(entry["source"]["repo"], "acme/agent-skills");
  EXPECT_EQ(entry["subSkills"], (json{"plan", "verify"}));
  EXPECT_EQ(entry["version"], "0.0.0");
  EXPECT_TRUE(fs::exists(home() / ".claude" / "skills" / "verify" / "SKILL.md"));
}

}  // namespace
}  // namespace hivekit::e2e
