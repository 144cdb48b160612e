// list: the lock file of a scope as a table in the file's own order, one entry
// in detail, and their JSON forms.
#include <gtest/gtest.h>

#include "e2e/installed_state.hpp"

namespace hivekit::e2e {
namespace {

using Args = std::vector<std::string>;

// Checks the list command by putting lock files in place directly, running the command and
// comparing its text or JSON with what those files say. WriteMixedLock gives the table, filter and
// detail tests one shared set of four entries; the other tests write a project lock file
// themselves or start with none. No install runs first, so a test has to write its lock file
// before the run that reads it.
class ListTest : public InstalledTest {
 protected:
  // Written by hand in an order that is not sorted: b, a, 0, c.
  void WriteMixedLock() {
    // b has two installations so that an agent filter can match it through the second one alone,
    // and a github source so that the detail view has more than a type and a URL to print.
    ojson b = LockEntry("skill", {Installation("claude-code"), Installation("cursor", "copy")},
                        ojson{{"type", "github"},
                              {"url", "https://github.com/team/b.git"},
                              {"repo", "team/b"},
                              {"ref", "v1"}},
                        "2.1.0");
    ojson a = LockEntry("mcp", {Installation("codex", "copy", "user", true)});
    // The entry has its own flag beside the one given to its installation. The detail JSON is
    // expected to show both, one inside the installations element and one at the end of the
    // object.
    a["disabled"] = true;
    ojson zero = LockEntry("plugin", {Installation("claude-code", "claude-plugin", "user")});
    ojson c = LockEntry("skill", {Installation("cursor", "copy")});
    // Sorting by name would give 0, a, b, c, and putting number-like keys first would move 0 to
    // the top, so either mistake shows in the output.
    WriteFile(UserLock(), LockText({{"b", b}, {"a", a}, {"0", zero}, {"c", c}}));
  }
};

TEST_F(ListTest, TableInFileOrder) {
  WriteMixedLock();
  auto r = Run({"list"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "已安装资源:\n"
            "\n"
            "  b  (skill)  v2.1.0  [启用]\n"
            "  a  (mcp)  v1.0.0  [停用]\n"
            "  0  (plugin)  v1.0.0  [启用]\n"
            "  c  (skill)  v1.0.0  [启用]\n"
            "\n"
            "共 4 个资源\n");
  EXPECT_EQ(r.Err, "");
}

// A project's lock file is anyone's text: its names reach the terminal with
// their control characters shown, not obeyed; JSON keeps them as they are.
TEST_F(ListTest, ControlCharactersFromASharedLockFileAreShownEscaped) {
  const std::string name =
      "evil\x1b[31m\xC2\x9B"
      "2J";
  WriteFile(ProjectLock(), LockText({{name, LockEntry("skill", {Installation("claude-code")})}}));
  const Args runs[] = {
      {"list", "--scope", "project"},
      {"list", name, "--scope", "project"},
      {"add", "--scope", "project", "-y"},  // restore: the name fails the path check
      {"disable", name, "--scope", "project"},
      {"list", "--scope", "project", "--json"},
      {"remove", name, "--scope", "project", "-y"},
  };
  for (const Args& args : runs) {
    auto r = Run(args);
    SCOPED_TRACE(args[0] + " " + args[1]);
    if (args.back() == "--json") {
      ASSERT_EQ(r.ExitCode, 0) << r.Err;
      EXPECT_EQ(ojson::parse(r.Out)[0]["name"], name);
      continue;
    }
    EXPECT_NE((r.Out + r.Err).find("evil\\x1b[31m\\u009b2J"), std::string::npos) << r.Out << r.Err;
    EXPECT_EQ((r.Out + r.Err).find('\x1b'), std::string::npos) << r.Out << r.Err;
    EXPECT_EQ((r.Out + r.Err).find("\xC2\x9B"), std::string::npos) << r.Out << r.Err;
  }
}

TEST_F(ListTest, JsonRowsAndFilters) {
  WriteMixedLock();
  auto all = ojson::parse(Run({"list", "--json"}).Out);
  ASSERT_EQ(all.size(), 4u);
  // Equality covers the whole row: it has no source, integrity or times, which the detail JSON
  // does show, and no disabled member for an enabled entry.
  EXPECT_EQ(
      all[0],
      (ojson{{"name", "b"},
             {"type", "skill"},
             {"version", "2.1.0"},
             {"installations", {Installation("claude-code"), Installation("cursor", "copy")}}}));
  EXPECT_EQ(all[1]["disabled"], true);

  struct Case {
    Args args;
    std::vector<std::string> names;
  };
  // "Skill" matches nothing yet still exits 0, so the type is compared by exact case and an
  // unknown one is not an error here. In the last row codex alone would keep a, an mcp, and skill
  // alone b and c; both together keep none.
  for (const Case& c : {
           Case{{"--type", "skill"}, {"b", "c"}},
           Case{{"--type=mcp"}, {"a"}},
           Case{{"--type", "Skill"}, {}},
           Case{{"-a", "cursor"}, {"b", "c"}},
           Case{{"-a", "codex", "--type", "skill"}, {}},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Args args{"list", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    std::vector<std::string> names;
    for (const auto& row : ojson::parse(r.Out)) names.push_back(row["name"]);
    EXPECT_EQ(names, c.names);
  }
  // An entry kept by the agent filter shows all of its installations.
  auto cursor = ojson::parse(Run({"list", "--json", "-a", "cursor"}).Out);
  EXPECT_EQ(cursor[0]["installations"].size(), 2u);

  // The only plugin, 0, is installed for claude-code, so no entry passes both filters. The message
  // differs from the one for an empty lock file.
  auto none = Run({"list", "--type", "plugin", "-a", "cursor"});
  EXPECT_EQ(none.ExitCode, 0);
  EXPECT_EQ(none.Out, "无匹配的已安装资源\n");
}

// Switched off for one agent only, as `disable notes -a codex` leaves it: the
// table says which agents lack it, the detail marks their installations, and
// JSON keeps its per-installation flag.
TEST_F(ListTest, APartialDisableIsMarked) {
  WriteFile(
      UserLock(),
      LockText({{"notes", LockEntry("skill", {Installation("claude-code"),
                                              Installation("codex", "symlink", "user", true),
                                              Installation("cursor", "copy", "user", true)})}}));
  auto table = Run({"list"});
  ASSERT_EQ(table.ExitCode, 0) << table.Err;
  EXPECT_NE(table.Out.find("  notes  (skill)  v1.0.0  [部分停用: codex, cursor]\n"),
            std::string::npos)
      << table.Out;
  auto detail = Run({"list", "notes"});
  ASSERT_EQ(detail.ExitCode, 0) << detail.Err;
  EXPECT_NE(detail.Out.find("状态: 已启用\n"), std::string::npos) << detail.Out;
  EXPECT_NE(detail.Out.find("  - claude-code (user, symlink)\n"
                            "  - codex (user, symlink) [停用]\n"
                            "  - cursor (user, copy) [停用]\n"),
            std::string::npos)
      << detail.Out;
  auto rows = ojson::parse(Run({"list", "--json"}).Out);
  EXPECT_FALSE(rows[0].contains("disabled"));
  EXPECT_EQ(rows[0]["installations"][1]["disabled"], true);
}

TEST_F(ListTest, DetailIgnoresFilters) {
  WriteMixedLock();
  // b is a skill and is not installed for codex, so either filter alone would drop it from the
  // table.
  auto r = Run({"list", "b", "--type", "plugin", "-a", "codex"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "b (skill) v2.1.0\n"
            "\n"
            "状态: 已启用\n"
            "来源: github https://github.com/team/b.git team/b\n"
            "完整性: sha256-0123456789abcdef\n"
            "安装时间: 2025-03-04T05:06:07.089Z\n"
            "更新时间: 2025-03-04T05:06:07.089Z\n"
            "\n"
            "安装位置:\n"
            "  - claude-code (user, symlink)\n"
            "  - cursor (user, copy)\n");

  auto json = Run({"list", "a", "--json"});
  ASSERT_EQ(json.ExitCode, 0);
  // Compared as text, not parsed, which also fixes the member order and the two-space indent.
  EXPECT_EQ(json.Out,
            "{\n"
            "  \"name\": \"a\",\n"
            "  \"type\": \"mcp\",\n"
            "  \"version\": \"1.0.0\",\n"
            "  \"source\": {\n"
            "    \"type\": \"local\",\n"
            "    \"url\": \"/nowhere\"\n"
            "  },\n"
            "  \"integrity\": \"sha256-0123456789abcdef\",\n"
            "  \"installations\": [\n"
            "    {\n"
            "      \"agent\": \"codex\",\n"
            "      \"mode\": \"copy\",\n"
            "      \"scope\": \"user\",\n"
            "      \"disabled\": true\n"
            "    }\n"
            "  ],\n"
            "  \"installedAt\": \"2025-03-04T05:06:07.089Z\",\n"
            "  \"updatedAt\": \"2025-03-04T05:06:07.089Z\",\n"
            "  \"disabled\": true\n"
            "}\n");

  auto missing = Run({"list", "nope"});
  EXPECT_EQ(missing.ExitCode, 1);
  EXPECT_EQ(missing.Err, "错误: 资源未找到: nope\n建议: 使用 hivekit list 查看所有已安装资源\n");
}

TEST_F(ListTest, EmptyMissingAndBrokenLockFiles) {
  // No lock file at all, for either scope.
  for (const Args& args : {Args{"list"}, Args{"list", "--scope", "project"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out, "无已安装资源\n");
  }
  // The JSON form answers with an empty array instead of the message, so its output still parses.
  EXPECT_EQ(Run({"list", "--json"}).Out, "[]\n");
  EXPECT_FALSE(Present(UserLock()));  // list never writes

  // The text stops after an opening brace. Only the start of the error, up to the path, is
  // compared; the parser's own words after it are left open.
  WriteFile(ProjectLock(), "{\"resources\": {");
  auto broken = Run({"list", "--scope", "project"});
  EXPECT_EQ(broken.ExitCode, 1);
  EXPECT_TRUE(broken.Err.starts_with("错误: parse lock " + ProjectLock().string() + ": "))
      << broken.Err;
}

// A lock file is anyone's name in a cloned project: a named pipe there is
// refused at once, naming it, by every command that reads it and by Tab.
TEST_F(ListTest, ANamedPipeAsALockFileIsRefusedWithoutWaiting) {
  fs::create_directories(UserLock().parent_path());
  for (const fs::path& lock : {ProjectLock(), UserLock()})
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0) << lock;
  struct Case {
    Args args;
    fs::path named;  // empty: Tab completion, which offers nothing
  };
  const Case cases[] = {
      {{"list", "--scope", "project"}, ProjectLock()},
      {{"remove", "x", "--scope", "project", "-y"}, ProjectLock()},
      {{"add", "--scope", "project", "-y"}, ProjectLock()},
      {{"list"}, UserLock()},
      {{"disable", "x"}, UserLock()},
      {{"__complete", "--scope", "project", "remove", ""}, {}},
      {{"__complete", "enable", ""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Run(c.args);
    if (c.named.empty()) {
      EXPECT_EQ(r.ExitCode, 0) << r.Err;
      EXPECT_EQ(r.Out, "");
      continue;
    }
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Err.find(c.named.string() + ": not a regular file"), std::string::npos) << r.Err;
  }
}

}  // namespace
}  // namespace hivekit::e2e
