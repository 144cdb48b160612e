// The doctor checks that read the scope's lock file against the agents' files,
// the registry verdict, and the report with its update history.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cli/commands/doctor/checks.hpp"
#include "logx/logx.hpp"
#include "support/agent_home.hpp"

namespace hivekit::cli::doctor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::WriteFile;

// The closing members Skill and Mcp share. It starts without a comma and ends without a brace, so
// the builders put ", " before it, may append further members after it, and close the object
// themselves.
constexpr char kEntryTail[] =
    R"("integrity": "sha256-0123456789abcdef", "installedAt": "2025-03-04T05:06:07.089Z",
       "updatedAt": "2025-03-04T05:06:07.089Z")";

// A user-scope lock file with the given resources (JSON members, comma-separated).
void WriteLock(const fs::path& home, const std::string& resources) {
  // The text is spliced in as it stands, so the caller joins entries with commas and leaves none
  // at the end. A later call in the same test has to replace the earlier lock file, which the
  // second half of NameEveryOwnedServerItsAgentCannotLoad depends on.
  WriteFile(home / ".hivekit" / "lock.json",
            R"({"version": 2, "resources": {)" + resources + "}}\n");
}

// installations is the inside of the JSON array: one object, or several already joined by commas.
// extra lands right after kEntryTail, so it has to begin with its own comma, as the subSkills
// member given for "pack" does.
std::string Skill(const std::string& name, const std::string& installations,
                  const std::string& extra = "") {
  return "\"" + name + R"(": {"type": "skill", "version": "1.0.0", "source": {"type": "local"},
      "installations": [)" +
         installations + "], " + kEntryTail + extra + "}";
}

// The resource's name is also written as the one entry of mcpServerNames, so a check that looks up
// Mcp("db", ...) searches the agent's configuration for a server called "db".
std::string Mcp(const std::string& name, const std::string& installations) {
  return "\"" + name + R"(": {"type": "mcp", "version": "1.0.0", "source": {"type": "local"},
      "installations": [)" +
         installations + "], " + kEntryTail + R"(, "mcpServerNames": [")" + name + R"("]})";
}

// A missing lock file and a malformed one are different outcomes. With no file the checks report
// that all is well; with a file that cannot be parsed the same calls give other messages, so the
// two cases must not be folded into one.
TEST(LockChecks, PassWithSuccessMessagesWithoutLockFile) {
  testsupport::AgentHome env;
  model::GlobalOptions opts;
  EXPECT_EQ(CheckSymlinks(opts).Message, "所有 symlink 有效");
  EXPECT_EQ(CheckAgentConfigConsistency(opts).Message, "锁文件与实际文件一致");
  EXPECT_EQ(CheckMcpConfigCompleteness(opts).Message, "所有 MCP 配置正常");
  EXPECT_EQ(CheckSensitivePermissions(opts).Message, "敏感配置文件权限正常");
  CheckResult plugins = CheckClaudePlugins(opts);
  EXPECT_TRUE(plugins.Pass);
  EXPECT_EQ(plugins.Message, "未安装 Claude Plugin，跳过");

  // An unreadable lock file: the lock-based checks fall back to their defaults,
  // the plugin check fails with the parse error.
  WriteFile(env.home() / ".hivekit" / "lock.json", "{oops");
  // Not the success text seen above: after a parse failure this check says it had no lock file or
  // no skill to look at, and leaves reporting the error itself to the plugin check.
  EXPECT_EQ(CheckSymlinks(opts).Message, "无锁文件或无 skill 资源");
  EXPECT_EQ(CheckMcpConfigCompleteness(opts).Message, "无锁文件或无 MCP 资源");
  plugins = CheckClaudePlugins(opts);
  EXPECT_FALSE(plugins.Pass);
  EXPECT_THAT(plugins.Message, HasSubstr("parse lock"));
  // The failure comes without a suggestion, so code that dereferences Suggestion must not take a
  // failed check as proof that one is set.
  EXPECT_FALSE(plugins.Suggestion);
}

// Three problems come from two of the four entries. "broken" gives one, its link being dangling,
// and "pack" gives two, as it lists two sub-skills and neither has a folder. "good" resolves and
// "off" is left out.
TEST(LockChecks, FindBrokenLinksAndMissingFolders) {
  testsupport::AgentHome env;
  fs::path skills = env.home() / ".claude" / "skills";
  fs::create_directories(skills);
  // The target has to exist for "good" to pass, since the check follows the link and does not stop
  // at finding one.
  fs::create_directories(env.home() / "store" / "good");
  fs::create_symlink(env.home() / "store" / "good", skills / "good");
  // store/deleted is not created, and creating a link to a missing target still succeeds. The
  // result is a path that exists as a link but leads nowhere, which is reported differently from a
  // path that is absent altogether.
  fs::create_symlink(env.home() / "store" / "deleted", skills / "broken");
  const std::string link = R"({"agent": "claude-code", "mode": "symlink", "scope": "user"})";
  // "pack" names itself among its sub-skills. That one is reported under the plain name, the other
  // as "pack/inner".
  WriteLock(env.home(),
            Skill("good", link) + "," + Skill("broken", link) + "," +
                Skill("pack", link, R"(, "subSkills": ["pack", "inner"])") + "," +
                // Disabled installations are not looked at; unknown agents are skipped.
                Skill("off", R"({"agent": "claude-code", "mode": "copy", "scope": "user",
                                 "disabled": true}, {"agent": "nope", "mode": "copy", "scope": "user"})"));
  model::GlobalOptions opts;

  CheckResult links = CheckSymlinks(opts);
  EXPECT_FALSE(links.Pass);
  EXPECT_EQ(links.Message, "3 个 symlink 损坏");
  EXPECT_THAT(*links.Suggestion, HasSubstr("broken → claude-code (user): symlink 目标不存在"));
  EXPECT_THAT(*links.Suggestion, HasSubstr("pack/inner → claude-code (user): 路径不存在"));
  // This cannot be satisfied by the "pack/inner" line, because there the name is followed by a
  // slash and not by the arrow, so the two expectations prove two separate problems.
  EXPECT_THAT(*links.Suggestion, HasSubstr("pack → claude-code (user): 路径不存在"));

  CheckResult consistency = CheckAgentConfigConsistency(opts);
  // The count agrees with the symlink check: a link whose target is gone is treated here as a
  // skill that does not exist.
  EXPECT_EQ(consistency.Message, "3 个不一致");
  EXPECT_THAT(*consistency.Suggestion, HasSubstr("broken 在 claude-code (user) 中不存在"));
  // Covers both installations of "off", the disabled one and the one for an unknown agent, since
  // either would be reported under this name.
  EXPECT_THAT(*consistency.Suggestion, Not(HasSubstr("off")));
}

TEST(LockChecks, FindMissingServersAndOpenPermissions) {
  testsupport::AgentHome env;
  fs::path claude = env.home() / ".claude.json";
  WriteFile(claude, R"({"mcpServers": {"db": {"command": "db", "env": {"TOKEN": "x"}}}})");
  // The mode is set explicitly because the one a new file gets depends on the umask of whoever
  // runs the tests.
  fs::permissions(claude, fs::perms(0644));
  WriteFile(env.home() / ".codex" / "config.toml",
            "[mcp_servers.search]\ncommand = \"s\"\n[mcp_servers.search.env]\nK = \"v\"\n");
  // This file holds an env value too, but with owner-only access it stays out of the permission
  // count, which is therefore 1 and not 2.
  fs::permissions(env.home() / ".codex" / "config.toml", fs::perms(0600));
  // The rest of an installation object, from the comma after the agent to the closing brace. What
  // goes before it must open the object and give the agent.
  const std::string user = R"(, "mode": "copy", "scope": "user"})";
  // Four installations, two of them faulty: "db" and "search" are in their agents' files, while
  // "gone" is absent from Claude Code's file and Cursor has no file at all.
  WriteLock(env.home(), Mcp("db", R"({"agent": "claude-code")" + user) + "," +
                            Mcp("search", R"({"agent": "codex")" + user) + "," +
                            Mcp("gone", R"({"agent": "claude-code")" + user + "," +
                                            R"({"agent": "cursor")" + user));
  model::GlobalOptions opts;

  CheckResult servers = CheckMcpConfigCompleteness(opts);
  EXPECT_EQ(servers.Message, "2 个 MCP 配置缺失");
  // The whole text is compared, so it also fixes the "; " between problems and their order, which
  // follows the installations. An agent whose file cannot be read gets its own wording, not that
  // of a missing server.
  EXPECT_EQ(*servers.Suggestion,
            "gone: server \"gone\" 未在 claude-code (user) 的配置文件中; gone: 无法读取 cursor "
            "(user) 的配置文件");

  CheckResult perms = CheckSensitivePermissions(opts);
  EXPECT_EQ(perms.Message, "1 个配置文件权限过宽");
  EXPECT_EQ(*perms.Suggestion,
            claude.string() + " 权限为 0o644，建议 0o600。修复: chmod 600 " + claude.string());
}

// An entry present but one its agent skips (or refuses its whole file over) is
// reported with the reason, as the real agents give it.
TEST(LockChecks, NameEveryOwnedServerItsAgentCannotLoad) {
  testsupport::AgentHome env;
  // One loadable server, five that each fail for a different reason, and "theirs", which is just
  // as broken as "bare" but has no lock entry and so must not be reported.
  WriteFile(env.home() / ".claude.json", R"({"mcpServers": {
      "ok": {"type": "stdio", "command": "ok", "args": ["-v"]},
      "bare": {"type": "stdio", "args": [], "env": {}},
      "remote": {"url": "https://mcp.example.test/mcp"},
      "numeric": {"command": 5},
      "odd": {"type": "weird", "command": "x"},
      "flat": {"command": "x", "args": "-v"},
      "theirs": {"type": "stdio"}}})");
  // No entry of the first lock file refers to this server. It comes into play with the second
  // WriteLock, where "remote" belongs to gemini-cli.
  WriteFile(env.home() / ".gemini" / "settings.json",
            R"({"mcpServers": {"remote": {"httpUrl": "https://mcp.example.test/mcp"}}})");
  WriteFile(env.home() / ".codex" / "config.toml",
            "[mcp_servers.both]\ncommand = \"x\"\nurl = \"https://mcp.example.test\"\n"
            "[mcp_servers.none]\nargs = []\n");
  const std::string user = R"(, "mode": "copy", "scope": "user"})";
  // Adds the quote that ends the agent's name; the captured tail then supplies the comma and the
  // remaining members.
  auto owned = [&](const std::string& name, const std::string& agent) {
    return Mcp(name, R"({"agent": ")" + agent + "\"" + user);
  };
  WriteLock(env.home(), owned("ok", "claude-code") + "," + owned("bare", "claude-code") + "," +
                            owned("remote", "claude-code") + "," + owned("numeric", "claude-code") +
                            "," + owned("odd", "claude-code") + "," + owned("flat", "claude-code") +
                            "," + owned("both", "codex") + "," + owned("none", "codex"));
  model::GlobalOptions opts;

  CheckResult servers = CheckMcpConfigCompleteness(opts);
  EXPECT_FALSE(servers.Pass);
  // Five from Claude Code and two from Codex; the eighth entry, "ok", loads. With nothing missing,
  // the message has no part about missing servers.
  EXPECT_EQ(servers.Message, "7 个 MCP 配置无法被 Agent 加载");
  const std::string where = " 在 claude-code (user) 的配置文件中无法加载: ";
  // A braced list in a range-for needs elements of one type. The concatenations are already
  // std::string, so the two plain literals at the end are wrapped to match. Each problem is
  // searched for separately, which leaves their order open.
  for (const std::string& problem :
       {"bare: server \"bare\"" + where + "既没有 command 也没有 url",
        "remote: server \"remote\"" + where +
            "有 url 但没有 type（需要 \"type\": \"http\" 或 \"sse\"）",
        "numeric: server \"numeric\"" + where + "command 不是字符串",
        "odd: server \"odd\"" + where + "未知的 type: \"weird\"",
        "flat: server \"flat\"" + where + "args 不是字符串数组",
        std::string(
            "both: server \"both\" 在 codex (user) 的配置文件中无法加载: 同时有 command 和 url"),
        std::string("none: server \"none\" 在 codex (user) 的配置文件中无法加载: 既没有 command "
                    "也没有 url")})
    EXPECT_THAT(*servers.Suggestion, HasSubstr(problem));
  EXPECT_THAT(*servers.Suggestion, Not(HasSubstr("\"ok\"")));
  EXPECT_THAT(*servers.Suggestion, Not(HasSubstr("theirs")));

  // Gemini CLI takes httpUrl as its url.
  WriteLock(env.home(), owned("bare", "claude-code") + "," + owned("gone", "claude-code") + "," +
                            owned("remote", "gemini-cli"));
  // "bare" is present but unloadable, "gone" is in no file, and "remote" is fine for gemini-cli.
  // Were httpUrl not accepted there, the unloadable count would be 2.
  servers = CheckMcpConfigCompleteness(opts);
  EXPECT_EQ(servers.Message, "1 个 MCP 配置缺失, 1 个无法被 Agent 加载");
}

TEST(CheckSlashCommands, WantsTheProgramsSkillInEveryDetectedAgent) {
  testsupport::AgentHome env;
  int asked = 0;
  // Counts its calls, so the test can tell whether the server was consulted and not just what the
  // verdict was.
  SkillLookup offered = [&]() -> Result<bool> {
    ++asked;
    return true;
  };
  CheckResult none = CheckSlashCommands(offered);
  EXPECT_EQ(none.Message, "未检测到已安装的 Agent");
  EXPECT_EQ(*none.Suggestion, "请安装 Claude Code 或 Cursor");

  // Claude Code has it in the user scope, Codex in the project scope, Cursor
  // only as a link to a folder that is gone.
  fs::create_directories(env.home() / ".claude" / "skills" / "hivekit");
  fs::create_directories(env.project() / ".codex" / "skills" / "hivekit");
  fs::create_directories(env.home() / ".codex");
  fs::create_directories(env.home() / ".cursor" / "skills");
  // Something does exist at this path, but it resolves to nothing, so Cursor must count as lacking
  // the skill and be the one agent named in the message.
  fs::create_symlink(env.home() / "gone", env.home() / ".cursor" / "skills" / "hivekit");
  CheckResult some = CheckSlashCommands(offered);
  EXPECT_FALSE(some.Pass);
  EXPECT_EQ(some.Message, "cursor 未安装 Slash Command");
  EXPECT_EQ(*some.Suggestion, "运行 hivekit add hivekit 补装");

  // remove deletes the link itself. It has to go first, because a directory cannot be created
  // where a dangling link still holds the name.
  fs::remove(env.home() / ".cursor" / "skills" / "hivekit");
  fs::create_directories(env.home() / ".cursor" / "skills" / "hivekit");
  EXPECT_TRUE(CheckSlashCommands(offered).Pass);
  // Three checks ran and one of them asked: the first found no agent and the last found the skill
  // everywhere.
  EXPECT_EQ(asked, 1) << "the server is asked only when an agent lacks the skill";
}

// The suggested command installs from the registry: it is suggested as it is
// only when the server has the skill, else the suggestion says what is missing.
TEST(CheckSlashCommands, SuggestsWhatWorksForWhatTheServerOffers) {
  testsupport::AgentHome env;
  // An empty .claude folder is enough for Claude Code to count as detected, which gives an agent
  // without the skill.
  fs::create_directories(env.home() / ".claude");
  struct Case {
    // Three states matter: the server has the skill, it does not, or the lookup failed. The last
    // must not be read as "no", so its suggestion keeps the command and adds the reason for the
    // doubt.
    Result<bool> offered;
    std::string suggestion;
  };
  const Case cases[] = {
      {true, "运行 hivekit add hivekit 补装"},
      {false,
       "服务器上没有名为 hivekit 的资源,hivekit add hivekit 无法补装;请管理员先发布 hivekit "
       "skill,再运行 hivekit add hivekit"},
      {Fail("connection refused"),
       "运行 hivekit add hivekit 补装(它从服务器下载,但现在无法确认服务器上有 hivekit: "
       "connection refused)"},
  };
  for (const Case& c : cases) {
    CheckResult r = CheckSlashCommands([&] { return c.offered; });
    EXPECT_EQ(r.Message, "claude-code 未安装 Slash Command");
    EXPECT_EQ(r.Suggestion, c.suggestion);
  }
}

// The outcomes are handed in as text, one for reachability and one for the resource listing. A
// failed connection is reported as such whatever the token mode, and a reachable server still
// fails the check when no token is configured.
TEST(EvaluateRegistryCheck, ReportsReachabilityThenIdentity) {
  struct Case {
    const char *mode, *health, *listing;
    bool pass;
    const char* message;
  };
  const Case cases[] = {
      {"mav", "", "", true, "正常 (http://s,MAV Token)"},
      {"worker", "", "", true, "正常 (http://s,Worker Token)"},
      {"mav", "connection refused", "", false, "无法连接 http://s: connection refused"},
      {"mav", "", "expired", false, "已连通,但 MAV Token 无效或已过期: expired"},
      {"worker", "", "denied", false, "已连通,但 Worker Token 无效或无权访问资源: denied"},
      {"none", "", "", false, "已连通,但未配置 MAV Token 或 Worker Token"},
  };
  for (const Case& c : cases) {
    CheckResult r = EvaluateRegistryCheck("http://s", c.mode, c.health, c.listing);
    EXPECT_EQ(r.Pass, c.pass) << c.message;
    EXPECT_EQ(r.Message, c.message);
    // Ties the two fields together: a suggestion is present exactly when the check fails.
    EXPECT_EQ(r.Suggestion.has_value(), !c.pass) << c.message;
  }
}

TEST(UpdateLog, ReadsTheLastRecordsAndRendersThem) {
  testsupport::ScratchDir dir;
  fs::path log = dir.path() / "update.log";
  // A log that does not exist yet is a success with no records, not an error.
  auto none = ReadRecentLogs(log, 3);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Six lines, four of them records. With a limit of 3 the oldest record, from 0.9.0 to 1.0.0,
  // drops out, and neither the blank line nor the unparsable one makes the read fail.
  WriteFile(
      log,
      R"({"at":"2026-01-01T00:00:00.000Z","from":"0.9.0","to":"1.0.0","ok":true})"
      "\n\nnot json\n"
      R"({"at":"2026-02-01T10:20:30.456Z","from":"1.0.0","to":"1.1.0","ok":true})"
      "\n"
      R"({"at":"2026-03-01T10:20:30.456Z","from":"1.1.0","to":"1.2.0","ok":false,"error":"sha256 不符"})"
      "\n"
      R"({"at":"2026-04-01T08:00:00.000Z","from":"1.1.0","to":"","ok":true})"
      "\n");
  auto recent = ReadRecentLogs(log, 3);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 3u);

  std::ostringstream sink;
  logx::ScopedCapture plain(sink, false);
  std::string rule;
  // The line character takes three bytes in UTF-8, so the rule is built by appending a string; the
  // std::string constructor that repeats a char could not hold it.
  for (int i = 0; i < 50; ++i) rule += "─";
  // Records stay in file order, oldest first. Times are cut to whole seconds, so T10:20:30.456Z is
  // shown as 10:20:30 after a space. A failed record adds its error in brackets, and an empty
  // target version leaves the arrow with a trailing space.
  EXPECT_EQ(RenderUpdateLogSection(*recent),
            "\n最近自动更新记录\n" + rule +
                "\n  ✓ 2026-02-01 10:20:30  1.0.0 → 1.1.0"
                "\n  ✗ 2026-03-01 10:20:30  1.1.0 → 1.2.0  (sha256 不符)"
                "\n  ✓ 2026-04-01 08:00:00  1.1.0 → ");
  EXPECT_EQ(RenderUpdateLogSection({}), "\n最近自动更新记录\n" + rule + "\n  尚无自动更新记录");
}

TEST(RenderReport, ListsChecksWithSuggestionsOnFailuresOnly) {
  std::ostringstream sink;
  logx::ScopedCapture plain(sink, false);
  // "A" passes yet carries a suggestion, which must not be printed; "C" fails without one, so no
  // suggestion line may follow it.
  std::string text = RenderReport({{"A", true, "ok", std::string("unused")},
                                   {"B", false, "bad", std::string("fix it")},
                                   {"C", false, "worse", std::nullopt}},
                                  {});
  // Compares up to the history heading and no further, as the section's body is covered by the
  // update log test.
  EXPECT_THAT(text, ::testing::StartsWith("环境诊断结果:\n"
                                          "  [PASS] A: ok\n"
                                          "  [FAIL] B: bad\n"
                                          "         建议: fix it\n"
                                          "  [FAIL] C: worse\n"
                                          "\n"
                                          "共 3 项检查: 1 通过, 2 失败\n"
                                          "\n最近自动更新记录\n"));

  model::ordered_json pass = ToJSON({"A", true, "ok", std::nullopt});
  // An unset suggestion leaves the key out altogether; it is not written as null.
  EXPECT_FALSE(pass.contains("suggestion"));
}

}  // namespace
}  // namespace hivekit::cli::doctor
