// doctor on a sandbox home: a linked skill whose target is gone and an MCP
// server missing from the agent's file are reported with their suggestions.
#include <gmock/gmock.h>

#include "e2e/installed_state.hpp"
#include "e2e/registry_fixture.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class DoctorTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // A fatal assertion in the base set-up returns from that function alone. Going on could mean
    // an empty home(), and the relative paths below would then write into the working directory.
    if (HasFatalFailure()) return;
    // Claude Code present, with a skill linked into it whose target was deleted
    // and an MCP resource whose server is not in ~/.claude.json.
    fs::path skills = home() / ".claude" / "skills";
    fs::create_directories(skills);
    // Creating a link does not need its target, so the link dangles from the start.
    fs::create_symlink(home() / "cache" / "gone", skills / "greet");
    WriteFile(home() / ".claude.json", R"({"mcpServers": {"other": {"command": "x"}}})");
    ojson mcp = LockEntry("mcp", {Installation("claude-code", "copy")});
    // The server name differs both from the resource name dbtool and from the "other" server
    // configured above, so the check has to compare the recorded names with the agent's file.
    mcp["mcpServerNames"] = {"db"};
    WriteFile(
        home() / ".hivekit" / "lock.json",
        LockText({{"greet", LockEntry("skill", {Installation("claude-code")})}, {"dbtool", mcp}}));
  }
};

TEST_F(DoctorTest, ReportsBrokenLinkAndMissingServerInJson) {
  Login();
  auto r = RunR({"doctor", "--json"});
  EXPECT_EQ(r.ExitCode, 1) << r.Err;
  // With exceptions off, unparsable output gives a discarded value; the next assertion rejects it
  // and prints the raw text.
  auto doc = nlohmann::json::parse(r.Out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.Out;
  const auto& data = doc["data"];
  ASSERT_EQ(data["checks"].size(), 7u);
  // Checks are picked by position, so inserting or reordering one in the program shifts the
  // indices used here.
  auto check = [&](int i) { return data["checks"][i]; };

  EXPECT_EQ(check(0)["name"], "服务器连通");
  EXPECT_EQ(check(0)["pass"], true) << check(0);
  EXPECT_FALSE(check(0).contains("suggestion"));
  EXPECT_EQ(check(0)["message"], "正常 (" + URL() + ",MAV Token)");

  EXPECT_EQ(check(1)["message"], "1 个 symlink 损坏");
  EXPECT_EQ(check(1)["suggestion"], "greet → claude-code (user): symlink 目标不存在");
  // The one dangling link is reported twice: as a broken link in check 1 and as a missing skill
  // here.
  EXPECT_EQ(check(3)["suggestion"], "greet 在 claude-code (user) 中不存在");
  EXPECT_EQ(check(4)["message"], "1 个 MCP 配置缺失");
  EXPECT_EQ(check(4)["suggestion"], "dbtool: server \"db\" 未在 claude-code (user) 的配置文件中");
  EXPECT_EQ(check(6)["message"], "claude-code 未安装 Slash Command");
  // Checks 1, 3, 4 and 6 hold the findings above, which leaves 0, 2 and 5 as the three that pass.
  EXPECT_EQ(data["passCount"], 3);
  EXPECT_EQ(data["failCount"], 4);
  EXPECT_EQ(doc["error"]["message"], "4 项检查未通过");
}

// The slash-command check's suggestion either works or says what is missing.
TEST_F(DoctorTest, TheSlashCommandSuggestionWorksOrSaysWhatIsMissing) {
  Login();
  // Each call runs doctor afresh, so the answer follows what was published or installed in
  // between. The exit code is ignored because the seeded faults remain.
  auto slash = [&] {
    auto r = RunR({"doctor", "--json"});
    return nlohmann::json::parse(r.Out, nullptr, false)["data"]["checks"][6];
  };
  EXPECT_EQ(slash()["suggestion"],
            "服务器上没有名为 hivekit 的资源,hivekit add hivekit 无法补装;请管理员先发布 hivekit "
            "skill,再运行 hivekit add hivekit");

  testsupport::SkillFolder(home() / "src" / "hivekit", "hivekit", "1.0.0");
  Publish(home() / "src" / "hivekit");
  EXPECT_EQ(slash()["suggestion"], "运行 hivekit add hivekit 补装");
  // Runs the very command the suggestion names, to prove that following it makes the check pass.
  auto added = RunR({"add", "hivekit", "-y"});
  ASSERT_EQ(added.ExitCode, 0) << added.Err;
  EXPECT_EQ(slash()["pass"], true) << slash();
}

TEST_F(DoctorTest, PrintsTheReportWithHistoryAsText) {
  // No Login here, so the server check fails as well and the counts move from 3 and 4 to 2 passed
  // and 5 failed. The history line shows 10:20:30.456Z as 10:20:30, without the fraction.
  WriteFile(home() / ".hivekit" / "update.log",
            R"({"at":"2026-03-01T10:20:30.456Z","from":"1.1.0","to":"1.2.0","ok":true})"
            "\n");
  auto r = RunR({"doctor"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_THAT(r.Out, HasSubstr("环境诊断结果:\n  [FAIL] 服务器连通: 已连通,但未配置 MAV Token 或 "
                               "Worker Token\n         建议: 运行 hivekit login"));
  EXPECT_THAT(r.Out, HasSubstr("  [FAIL] Symlink 完整性: 1 个 symlink 损坏\n"
                               "         建议: greet → claude-code (user): symlink 目标不存在\n"));
  EXPECT_THAT(r.Out, HasSubstr("  [PASS] Claude Plugin 安装状态: 未安装 Claude Plugin，跳过\n"));
  EXPECT_THAT(r.Out, HasSubstr("共 7 项检查: 2 通过, 5 失败\n\n最近自动更新记录\n"));
  EXPECT_THAT(r.Out, HasSubstr("\n  ✓ 2026-03-01 10:20:30  1.1.0 → 1.2.0\n"));
  EXPECT_THAT(r.Err, HasSubstr("错误: 5 项检查未通过"));
}

}  // namespace
}  // namespace hivekit::e2e
