// disable and enable: a resource goes out of its agents and comes back as it
// was, the lock entry keeps it throughout, and the values only an MCP server's
// configuration holds are saved before the server leaves an agent.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <csignal>
#include <sstream>

#include "e2e/installed_state.hpp"
#include "support/dead_process.hpp"

namespace hivekit::e2e {
namespace {

using Args = std::vector<std::string>;

// Checks disable, enable and remove by running the built program against installed state written
// by hand. A test lays down agent configuration and a matching lock entry, calls Run, then reads
// the agents' files, the lock file and the stash back from the sandbox home. Later runs in a test
// start from what earlier ones left on disk, so the order of the Run calls is part of the
// scenario. Failure cases take a copy of the files beforehand and compare it with what is there
// afterwards.
class EnableDisableTest : public InstalledTest {
 protected:
  // "tools" with servers srv-a (holding a key typed at install time) and srv-b,
  // in Claude Code's ~/.claude.json and in Codex's config.toml.
  void InstallMcp() {
    // The base text brings servers of its own: "github", which the round-trip test expects to
    // survive, is not added here and comes from it.
    claude_ = ojson::parse(testsupport::kClaudeUserJson);
    // The double braces around API_KEY make an object with one member; single braces would make an
    // array of two strings, as they do on purpose for "args".
    claude_["mcpServers"]["srv-a"] = {{"type", "stdio"},
                                      {"command", "node"},
                                      {"args", {"/opt/srv/a.js", "--port", "7"}},
                                      {"env", {{"API_KEY", "typed-secret"}}}};
    claude_["mcpServers"]["srv-b"] = {
        {"type", "http"}, {"url", "https://b.example/mcp"}, {"headers", {{"X-Team", "core"}}}};
    WriteFile(home() / ".claude.json", claude_.dump(2));
    // Codex gets srv-a alone, although the lock entry names both servers for both agents.
    // Disabling therefore also covers an agent that lacks one of the listed names.
    WriteFile(home() / ".codex" / "config.toml",
              std::string(testsupport::kCodexConfigToml) +
                  "\n[mcp_servers.srv-a]\ncommand = \"node\"\nargs = [\"/opt/srv/a.js\"]\n"
                  "\n[mcp_servers.srv-a.env]\nAPI_KEY = \"typed-secret\"\n");
    // Tests read these records by position: installations[0] is claude-code and installations[1]
    // is codex.
    ojson tools =
        LockEntry("mcp", {Installation("claude-code", "copy"), Installation("codex", "copy")});
    tools["mcpServerNames"] = {"srv-a", "srv-b"};
    WriteFile(UserLock(), LockText({{"tools", tools}}));
  }
  // Parses the file again on every call, so it shows what the last run wrote. The plain json type
  // sorts members, so two results compare equal whatever their order in the file.
  nlohmann::json ClaudeServers() { return ReadJson(home() / ".claude.json")["mcpServers"]; }
  ojson claude_;
};

TEST_F(EnableDisableTest, McpServersRoundTripThroughTheStash) {
  InstallMcp();
  // Taken before the first run and compared after enable, as parsed values: layout may change, but
  // a lost or altered member would show.
  const nlohmann::json before = ClaudeServers();

  auto off = Run({"disable", "tools", "--json"});
  ASSERT_EQ(off.ExitCode, 0) << off.Out << off.Err;
  // ordered_json compares members in sequence, so this also fixes the output order: "disabled"
  // before "name".
  EXPECT_EQ(ojson::parse(off.Out), (ojson{{"disabled", true}, {"name", "tools"}}));
  EXPECT_FALSE(ClaudeServers().contains("srv-a"));
  EXPECT_FALSE(ClaudeServers().contains("srv-b"));
  // "github" is not among the entry's mcpServerNames, so disable must leave it. This also shows
  // that the section still exists, since the two checks above would pass on a missing one.
  EXPECT_TRUE(ClaudeServers().contains("github"));
  EXPECT_EQ(ReadFile(home() / ".codex" / "config.toml").find("srv-a"), std::string::npos);
  // The stash holds the typed value and is the owner's alone.
  ASSERT_TRUE(Present(StashFile("tools")));
  EXPECT_NE(ReadFile(StashFile("tools")).find("typed-secret"), std::string::npos);
  // Masking with perms::all leaves the nine access bits, which must be exactly 0600: the file
  // holds a key in plain text.
  EXPECT_EQ(fs::status(StashFile("tools")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto entry = ReadJson(UserLock())["resources"]["tools"];
  EXPECT_EQ(entry["disabled"], true);
  for (const auto& inst : entry["installations"]) EXPECT_EQ(inst["disabled"], true);

  auto on = Run({"enable", "tools"});
  ASSERT_EQ(on.ExitCode, 0) << on.Out << on.Err;
  EXPECT_NE(on.Out.find("已注回 MCP \"srv-a\" 到 claude-code (user)"), std::string::npos) << on.Out;
  EXPECT_NE(on.Out.find("已激活 tools"), std::string::npos) << on.Out;
  EXPECT_EQ(ClaudeServers(), before);
  std::string toml = ReadFile(home() / ".codex" / "config.toml");
  EXPECT_NE(toml.find("typed-secret"), std::string::npos) << toml;
  // A completed enable uses up the stash, so the typed key does not stay behind in a second place.
  EXPECT_FALSE(Present(StashFile("tools")));
  entry = ReadJson(UserLock())["resources"]["tools"];
  // Enabled is recorded by the absence of the key, not by "disabled": false, both on the entry and
  // on its installations.
  EXPECT_FALSE(entry.contains("disabled"));
  for (const auto& inst : entry["installations"]) EXPECT_FALSE(inst.contains("disabled"));
}

// Keys the record has no field for - added by the user or the agent - come
// back with the entry, each value as it was.
TEST_F(EnableDisableTest, RoundTripKeepsEveryKeyOfTheEntry) {
  // Each `exact` is a value that careless rewriting would change. The 30-digit integer does not
  // fit 64 bits and would come back as about 1.2345678901234568e+29 if it went through a double;
  // the date would gain quotes if it were turned into a string.
  const struct {
    const char* agent;
    fs::path file;
    std::string text;
    std::string exact;  // a value's text that must come back byte for byte
  } cases[] = {
      {"claude-code", ".claude.json",
       R"({"mcpServers": {"srv": {"command": "node", "args": ["a.js"], "timeout": 60000,)"
       R"( "alwaysAllow": ["read", "write"], "env": {"API_KEY": "typed"},)"
       R"( "retries": 123456789012345678901234567890}}})",
       "123456789012345678901234567890"},
      {"codex", fs::path(".codex") / "config.toml",
       "model = \"gpt-5-codex\"\n\n[mcp_servers.srv]\ncommand = \"node\"\nargs = [\"a.js\"]\n"
       "startup_timeout_sec = 30\ntool_timeout_sec = 2.5\nenabled_tools = [\"read\", \"write\"]\n"
       "since = 2025-03-04T05:06:07Z\n\n[mcp_servers.srv.env]\nAPI_KEY = \"typed\"\n",
       "2025-03-04T05:06:07Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    const fs::path file = home() / c.file;
    WriteFile(file, c.text);
    ojson tools = LockEntry("mcp", {Installation(c.agent, "copy")});
    tools["mcpServerNames"] = {"srv"};
    // Replaces the lock entry of the previous case, so the codex round does not touch the file
    // left by the claude-code round.
    WriteFile(UserLock(), LockText({{"tools", tools}}));
    // Reads the file anew and returns the srv entry in a normal form, so that layout does not
    // matter. Call it while srv is present: the TOML branch dereferences as_table(), which is null
    // for a missing table.
    auto entry = [&] {
      if (file.extension() == ".toml") {
        std::ostringstream out;
        out << *toml::parse_file(file.string())["mcp_servers"]["srv"].as_table();
        return out.str();
      }
      return nlohmann::json::parse(ReadFile(file))["mcpServers"]["srv"].dump();
    };
    const std::string before = entry();

    auto off = Run({"disable", "tools"});
    ASSERT_EQ(off.ExitCode, 0) << off.Out << off.Err;
    // A plain substring search is enough because "srv" occurs in neither text outside the server's
    // entry; "mcpServers" and "mcp_servers" do not contain it.
    ASSERT_EQ(ReadFile(file).find("srv"), std::string::npos) << ReadFile(file);
    auto on = Run({"enable", "tools"});
    ASSERT_EQ(on.ExitCode, 0) << on.Out << on.Err;
    EXPECT_EQ(entry(), before) << ReadFile(file);
    // The comparison above cannot see a rounded integer, because nlohmann::json itself reads the
    // 30 digits as a double on both sides. Searching the raw text can.
    EXPECT_NE(ReadFile(file).find(c.exact), std::string::npos) << ReadFile(file);
    EXPECT_FALSE(Present(StashFile("tools")));
  }
}

// Nesting no configuration needs must not crash the program: the command
// fails with the reader's words and the agent's file keeps every byte.
TEST_F(EnableDisableTest, DeeplyNestedAgentFileFailsCleanly) {
  // The brackets balance, so both texts are valid JSON and depth is the sole reason to refuse
  // them. In the first the nesting sits in the entry to be stashed; in the second srv is shallow
  // and the nesting is met when reading the rest of the file.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::string texts[] = {
      // inside the server's own entry
      R"({"mcpServers": {"srv": {"command": "node", "alwaysAllow": )" + deep + "}}}",
      // elsewhere in the file, deeper than any reader goes
      R"({"mcpServers": {"srv": {"command": "node"}}, "x": )" + std::string(100000, '[') +
          std::string(100000, ']') + "}",
  };
  for (const std::string& text : texts) {
    WriteFile(home() / ".claude.json", text);
    ojson tools = LockEntry("mcp", {Installation("claude-code", "copy")});
    tools["mcpServerNames"] = {"srv"};
    WriteFile(UserLock(), LockText({{"tools", tools}}));
    auto r = Run({"disable", "tools"});
    EXPECT_EQ(r.ExitCode, 1) << r.Err.substr(0, 2000);
    EXPECT_NE(r.Err.find("exceeded max depth"), std::string::npos) << r.Err.substr(0, 2000);
    // EXPECT_TRUE on the comparison, rather than EXPECT_EQ, keeps a failure from printing texts of
    // up to 200,000 brackets.
    EXPECT_TRUE(ReadFile(home() / ".claude.json") == text);
    EXPECT_FALSE(Present(StashFile("tools")));
  }
}

// Opening the stash path for writing in the usual way would follow the link and put the typed key
// into victim.txt. The link must give way to a new regular file instead.
TEST_F(EnableDisableTest, ALinkAtTheStashPathIsReplacedNotWrittenThrough) {
  InstallMcp();
  fs::path victim = home() / "victim.txt";
  WriteFile(victim, "precious\n");
  fs::create_directories(StashFile("tools").parent_path());
  fs::create_symlink(victim, StashFile("tools"));

  auto r = Run({"disable", "tools"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(ReadFile(victim), "precious\n");
  // This has to hold before the permissions are checked: fs::status follows links and would
  // otherwise report on the target.
  ASSERT_FALSE(fs::is_symlink(StashFile("tools")));
  EXPECT_NE(ReadFile(StashFile("tools")).find("typed-secret"), std::string::npos);
  EXPECT_EQ(fs::status(StashFile("tools")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(EnableDisableTest, TemporariesOfKilledRunsAreRemovedByTheNextRun) {
  InstallMcp();
  const std::string dead = std::to_string(testsupport::DeadProcessId());
  // The test process itself serves as the run still going, since it is certain to be alive while
  // the child looks.
  const std::string live = std::to_string(::getpid());
  const fs::path hivekit = home() / ".hivekit";
  // A killed run's half-written copies of the lock file and the stash, and a
  // file of a run still going.
  const fs::path gone[] = {hivekit / (".hivekit-tmp-" + dead + "-1"),
                           hivekit / "disabled" / (".hivekit-tmp-" + dead + "-3")};
  // Differs from the first entry of `gone` in the process id alone, so the program has to tell
  // them apart by whether that process is running, not by folder, suffix or name pattern.
  const fs::path kept = hivekit / (".hivekit-tmp-" + live + "-1");
  for (const fs::path& p : gone) WriteFile(p, ReadFile(UserLock()));
  WriteFile(kept, "in progress");

  auto r = Run({"disable", "tools"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  for (const fs::path& p : gone) EXPECT_FALSE(Present(p)) << p;
  EXPECT_EQ(ReadFile(kept), "in progress");
}

// A regular file where a folder is needed makes the save fail even for root, which removing write
// permission would not.
TEST_F(EnableDisableTest, StashThatCannotBeSavedTakesNothingAway) {
  InstallMcp();
  const std::string lock_before = ReadFile(UserLock());
  // The stash folder's place is taken by a file.
  WriteFile(home() / ".hivekit" / "disabled", "in the way\n");

  auto r = Run({"disable", "tools"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Err.find("保存 MCP 停用快照失败"), std::string::npos) << r.Err;
  // At this point the agents' files hold the one copy of the typed key. A failed save must
  // therefore leave the servers in place in both agents and the lock entry unmarked.
  EXPECT_TRUE(ClaudeServers().contains("srv-a"));
  EXPECT_TRUE(ClaudeServers().contains("srv-b"));
  EXPECT_NE(ReadFile(home() / ".codex" / "config.toml").find("srv-a"), std::string::npos);
  EXPECT_EQ(ReadFile(UserLock()), lock_before);
}

TEST_F(EnableDisableTest, EnableOneAgentLeavesTheOthersStashEntries) {
  InstallMcp();
  // Without -a this disables both agents, so the stash starts with entries for claude-code as well
  // as codex.
  ASSERT_EQ(Run({"disable", "tools"}).ExitCode, 0);
  auto r = Run({"enable", "tools", "-a", "claude-code"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(ClaudeServers().contains("srv-a"));
  EXPECT_EQ(ReadFile(home() / ".codex" / "config.toml").find("srv-a"), std::string::npos);
  auto stash = ReadJson(StashFile("tools"));
  for (const auto& e : stash["entries"]) EXPECT_EQ(e["agent"], "codex");
  auto entry = ReadJson(UserLock())["resources"]["tools"];
  // The flag on the whole entry goes as soon as one agent is enabled again, while codex keeps its
  // own flag and its stash entries.
  EXPECT_FALSE(entry.contains("disabled"));
  EXPECT_FALSE(entry["installations"][0].contains("disabled"));
  EXPECT_EQ(entry["installations"][1]["disabled"], true);
}

// While alive, no write may grow a file past `bytes` (RLIMIT_FSIZE, which the
// child inherits): the write fails as on a full disk instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lowered = saved_;
    // Lowers the soft limit and keeps the hard one, because an unprivileged process may raise the
    // soft limit again but not the hard one.
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
    // An ignored signal stays ignored across exec, whereas a handler would be reset, so the
    // setting can carry over to the program under test. The oversized write then returns an error
    // instead of killing the process.
    saved_signal_ = ::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, saved_signal_);
  }
  // A copy would restore the old limit when it was destroyed, lifting the restriction while the
  // first object was still in scope.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t saved_signal_ = SIG_DFL;
};

// Enable and remove both have to update the lock file before the stash may go. If the stash went
// first, a failed lock write would leave an entry marked disabled with its typed key lost.
TEST_F(EnableDisableTest, LockWriteFailureKeepsTheStashWithItsSecrets) {
  InstallMcp();
  // Other resources make the lock file the one write too large for the disk;
  // the agents' files and the stash stay small enough to be written.
  std::vector<std::pair<std::string, ojson>> resources;
  ojson tools = ojson::parse(ReadFile(UserLock()))["resources"]["tools"];
  resources.emplace_back("tools", tools);
  for (int i = 0; i < 400; ++i)
    resources.emplace_back("filler-" + std::to_string(i),
                           LockEntry("skill", {Installation("claude-code")}));
  WriteFile(UserLock(), LockText(resources));
  // Runs without the limit, so the stash and the disabled marks are in place before the disk
  // "fills up".
  ASSERT_EQ(Run({"disable", "tools"}).ExitCode, 0);
  const std::string stash = ReadFile(StashFile("tools"));
  ASSERT_NE(stash.find("typed-secret"), std::string::npos);
  const std::string lock_before = ReadFile(UserLock());
  // Guards the setup: the lock file must be over 65,536 bytes, twice the 32,768 allowed below.
  // Dropping a few flags or the one "tools" entry cannot bring it under the limit.
  ASSERT_GT(lock_before.size(), 64u * 1024);

  // Both commands start from the same state, since the first must leave the lock file and the
  // stash byte for byte as they were. The agents' files are not compared here.
  for (const Args& args : {Args{"enable", "tools"}, Args{"remove", "tools", "-y"}}) {
    SCOPED_TRACE(args.front());
    {
      // The inner block ends the limit before the files are checked and before the final enable,
      // which has to write the full lock file.
      FileSizeLimit full_disk(32 * 1024);
      auto r = Run(args);
      EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
      EXPECT_NE(r.Err.find("锁文件更新失败"), std::string::npos) << r.Err;
    }
    EXPECT_EQ(ReadFile(UserLock()), lock_before);
    ASSERT_TRUE(Present(StashFile("tools")));
    EXPECT_EQ(ReadFile(StashFile("tools")), stash);
  }

  // With room on the disk again, enable finishes the job from the stash.
  auto again = Run({"enable", "tools"});
  // Whatever the failed attempts left in the agents' files must not stop this run from completing.
  ASSERT_EQ(again.ExitCode, 0) << again.Out << again.Err;
  EXPECT_NE(ReadFile(home() / ".codex" / "config.toml").find("typed-secret"), std::string::npos);
  EXPECT_FALSE(Present(StashFile("tools")));
  EXPECT_FALSE(ReadJson(UserLock())["resources"]["tools"].contains("disabled"));
}

// The lock marks the resource as disabled on the entry and on its installation, but no stash file
// is written. The key cannot be recovered from the lock entry, so enable must refuse, and the
// unchanged lock keeps the resource disabled.
TEST_F(EnableDisableTest, EnableWithoutStashFailsAndStaysDisabled) {
  ojson tools = LockEntry("mcp", {Installation("claude-code", "copy", "user", true)});
  tools["disabled"] = true;
  WriteFile(UserLock(), LockText({{"tools", tools}}));
  const std::string before = ReadFile(UserLock());
  auto r = Run({"enable", "tools"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Err,
            "错误: 缺少 tools 的 MCP 停用快照,无法原样激活;请 hivekit remove tools 后重新 "
            "add(需重填密钥)\n");
  EXPECT_EQ(ReadFile(UserLock()), before);
}

// Skills need no stash: enable makes the links again from the local source path and the subSkills
// named in the lock entry.
TEST_F(EnableDisableTest, SkillPackRoundTripFromItsLocalSource) {
  fs::path pack = MakePack("pack", {"a", "b"});
  for (const char* sub : {"a", "b"}) {
    LinkSkill(home() / ".claude" / "skills", pack / "skills" / sub);
    // An agent can also hold a commands folder per sub-skill, and disable has to take that out
    // together with the link.
    WriteFile(home() / ".claude" / "commands" / sub / "run.md", "# run\n");
  }
  // The cursor record has no files behind it; it is there so that one installation stays enabled
  // while the other is disabled.
  ojson entry = LockEntry("skill", {Installation("claude-code"), Installation("cursor", "copy")},
                          ojson{{"type", "local"}, {"url", pack.string()}});
  entry["subSkills"] = {"a", "b"};
  WriteFile(UserLock(), LockText({{"pack", entry}}));

  auto off = Run({"disable", "pack", "-a", "claude-code"});
  ASSERT_EQ(off.ExitCode, 0) << off.Out << off.Err;
  EXPECT_EQ(off.Out, "已从 claude-code (user) 摘除 pack 的软链\n已停用 pack\n");
  for (const char* sub : {"a", "b"}) {
    EXPECT_FALSE(Present(home() / ".claude" / "skills" / sub));
    EXPECT_FALSE(Present(home() / ".claude" / "commands" / sub));
    // Removing the link must not reach through it into the source pack, which enable needs later.
    EXPECT_TRUE(fs::exists(pack / "skills" / sub / "SKILL.md"));
  }
  auto lock = ReadJson(UserLock())["resources"]["pack"];
  EXPECT_EQ(lock["installations"][0]["disabled"], true);
  EXPECT_FALSE(lock["installations"][1].contains("disabled"));
  // One of two agents disabled: the entry as a whole is not.
  EXPECT_FALSE(lock.contains("disabled"));

  // Disabling twice is not an error: the second run exits with 0 and reports the same final state.
  auto again = Run({"disable", "pack", "-a", "claude-code", "--json"});
  EXPECT_EQ(again.ExitCode, 0);
  EXPECT_EQ(ojson::parse(again.Out), (ojson{{"disabled", true}, {"name", "pack"}}));

  // No agent is named, yet the output mentions claude-code alone: the cursor record was never
  // disabled, so there is nothing to rebuild for it.
  auto on = Run({"enable", "pack"});
  ASSERT_EQ(on.ExitCode, 0) << on.Out << on.Err;
  EXPECT_EQ(on.Out, "已重建 pack -> claude-code (user) 软链\n已激活 pack\n");
  // fs::exists follows links, so this passes only if the new link resolves to a folder holding
  // SKILL.md.
  for (const char* sub : {"a", "b"})
    EXPECT_TRUE(fs::exists(home() / ".claude" / "skills" / sub / "SKILL.md")) << sub;
  EXPECT_FALSE(ReadJson(UserLock())["resources"]["pack"]["installations"][0].contains("disabled"));

  auto enabled = Run({"enable", "pack"});
  EXPECT_EQ(enabled.ExitCode, 0);
  EXPECT_EQ(enabled.Out, "pack 在目标 agent 已是启用状态\n");
}

// An empty name counts as a missing one, and a known resource is still refused for an agent it is
// not installed to. The lock file is compared after each case, so a stray write is reported under
// the arguments that caused it.
TEST_F(EnableDisableTest, RefusalsChangeNothing) {
  WriteFile(UserLock(), LockText({{"pack", LockEntry("skill", {Installation("claude-code")})}}));
  const std::string before = ReadFile(UserLock());
  struct Case {
    Args args;
    std::string err;
  };
  for (const Case& c : {
           Case{{"disable"}, "错误: 缺少参数: <name>\n建议: 用法: hivekit disable <name>\n"},
           Case{{"enable", ""}, "错误: 缺少参数: <name>\n建议: 用法: hivekit enable <name>\n"},
           Case{{"enable", "nope"},
                "错误: 资源未找到: nope\n建议: 使用 hivekit list 查看所有已安装资源\n"},
           Case{{"disable", "pack", "-a", "codex"}, "错误: pack 未安装到 agent \"codex\"\n"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, c.err);
    EXPECT_EQ(ReadFile(UserLock()), before);
  }
}

}  // namespace
}  // namespace hivekit::e2e
