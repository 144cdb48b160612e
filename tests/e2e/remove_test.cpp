// remove: what an installation left in the agents goes, the lock entry goes,
// and nothing outside the agents' folders is ever touched.
#include <gtest/gtest.h>

#include "e2e/installed_state.hpp"

namespace hivekit::e2e {
namespace {

using Args = std::vector<std::string>;

class RemoveTest : public InstalledTest {
 protected:
  // "pack" (sub-skills a and b) linked into Claude Code (with command folders)
  // and copied into Cursor; "keep" stays installed beside it.
  void InstallPack() {
    pack_ = MakePack("pack", {"a", "b"});
    for (const char* sub : {"a", "b"}) {
      LinkSkill(home() / ".claude" / "skills", pack_ / "skills" / sub);
      WriteFile(home() / ".claude" / "commands" / sub / (std::string(sub) + ".md"), "# cmd\n");
      fs::create_directories(home() / ".cursor" / "skills");
      fs::copy(pack_ / "skills" / sub, home() / ".cursor" / "skills" / sub,
               fs::copy_options::recursive);
    }
    WriteFile(home() / ".claude" / "skills" / "keep" / "SKILL.md", "# keep\n");
    ojson pack = LockEntry("skill", {Installation("claude-code"), Installation("cursor", "copy")});
    pack["subSkills"] = {"a", "b"};
    WriteFile(UserLock(), LockText({{"pack", pack},
                                    {"keep", LockEntry("skill", {Installation("claude-code")})}}));
  }
  fs::path pack_;
};

TEST_F(RemoveTest, SkillPackLeavesEveryAgentAndTheLockFile) {
  InstallPack();
  auto r = Run({"remove", "pack", "-y"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(r.Out,
            "已从 claude-code (user) 移除 pack 的文件（2 个 sub-skill）\n"
            "已从 cursor (user) 移除 pack 的文件（2 个 sub-skill）\n"
            "已从锁文件移除 pack\n");
  for (const char* sub : {"a", "b"}) {
    EXPECT_FALSE(Present(home() / ".claude" / "skills" / sub));
    EXPECT_FALSE(Present(home() / ".claude" / "commands" / sub));
    EXPECT_FALSE(Present(home() / ".cursor" / "skills" / sub));
    // The links went, never what they pointed to.
    EXPECT_TRUE(fs::exists(pack_ / "skills" / sub / "SKILL.md"));
  }
  EXPECT_TRUE(fs::exists(home() / ".claude" / "skills" / "keep" / "SKILL.md"));
  EXPECT_EQ(ReadFile(home() / ".claude" / "settings.json"), testsupport::kClaudeSettingsJson);
  auto lock = ReadJson(UserLock());
  EXPECT_FALSE(lock["resources"].contains("pack"));
  EXPECT_TRUE(lock["resources"].contains("keep"));
}

TEST_F(RemoveTest, OneAgentKeepsTheOthersInstallation) {
  InstallPack();
  auto r = Run({"remove", "pack", "-y", "-a", "cursor", "--json"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(ojson::parse(r.Out), (ojson{{"agent", "cursor"}, {"name", "pack"}}));
  EXPECT_FALSE(Present(home() / ".cursor" / "skills" / "a"));
  EXPECT_TRUE(Present(home() / ".claude" / "skills" / "a"));
  auto entry = ReadJson(UserLock())["resources"]["pack"];
  ASSERT_EQ(entry["installations"].size(), 1u);
  EXPECT_EQ(entry["installations"][0]["agent"], "claude-code");
  EXPECT_NE(entry["updatedAt"], "2025-03-04T05:06:07.089Z");
}

TEST_F(RemoveTest, McpServersLeaveJsonAndTomlFilesAndTheStashGoes) {
  // Two servers in Claude Code's own file and in Codex's commented TOML.
  auto claude = ojson::parse(testsupport::kClaudeUserJson);
  claude["mcpServers"]["srv-a"] = {{"command", "node"}, {"args", {"a.js"}}};
  claude["mcpServers"]["srv-b"] = {{"type", "http"}, {"url", "https://b.example/mcp"}};
  WriteFile(home() / ".claude.json", claude.dump(2));
  WriteFile(home() / ".codex" / "config.toml",
            std::string(testsupport::kCodexConfigToml) +
                "\n[mcp_servers.srv-a]\ncommand = \"node\"\nargs = [\"a.js\"]\n");
  ojson tools =
      LockEntry("mcp", {Installation("claude-code", "copy"), Installation("codex", "copy")});
  tools["mcpServerNames"] = {"srv-a", "srv-b"};
  WriteFile(UserLock(), LockText({{"tools", tools}}));
  WriteFile(StashFile("tools"), R"({"name": "tools", "entries": []})");

  auto r = Run({"remove", "tools", "--json"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(ojson::parse(r.Out), (ojson{{"name", "tools"}, {"removed", true}}));

  auto after = ReadJson(home() / ".claude.json");
  EXPECT_FALSE(after["mcpServers"].contains("srv-a"));
  EXPECT_FALSE(after["mcpServers"].contains("srv-b"));
  EXPECT_EQ(after["mcpServers"]["github"], nlohmann::json(claude["mcpServers"]["github"]));
  EXPECT_EQ(after["numStartups"], 42);
  EXPECT_TRUE(after["projects"].contains("/home/dev/work/app"));
  std::string toml = ReadFile(home() / ".codex" / "config.toml");
  EXPECT_EQ(toml.find("srv-a"), std::string::npos) << toml;
  EXPECT_NE(toml.find("context7"), std::string::npos) << toml;
  EXPECT_NE(toml.find("figma"), std::string::npos) << toml;
  EXPECT_FALSE(Present(StashFile("tools")));
  EXPECT_TRUE(ReadJson(UserLock())["resources"].empty());
}

TEST_F(RemoveTest, FailedFolderDeletionIsAnErrorNotSuccess) {
  pack_ = MakePack("solo", {});
  // A commands "folder" that is a plain file cannot hold the skill's folder:
  // deleting below it fails.
  WriteFile(home() / ".claude" / "skills" / "solo" / "SKILL.md", "# solo\n");
  WriteFile(home() / ".claude" / "commands", "not a folder\n");
  WriteFile(UserLock(), LockText({{"solo", LockEntry("skill", {Installation("claude-code")})}}));

  auto r = Run({"remove", "solo", "-y", "--json"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out;
  auto doc = ojson::parse(r.Out);
  ASSERT_EQ(doc["data"]["errors"].size(), 1u) << r.Out;
  EXPECT_EQ(doc["data"]["name"], "solo");
  EXPECT_FALSE(doc["data"].contains("removed")) << r.Out;
  EXPECT_TRUE(doc["data"]["errors"][0].get<std::string>().starts_with(
      "从 claude-code (user) 移除 solo 的文件失败: "))
      << r.Out;
  EXPECT_EQ(r.Out.find("已从 claude-code"), std::string::npos) << r.Out;
  // The entry still goes: the error line says what to clean up by hand.
  EXPECT_FALSE(ReadJson(UserLock())["resources"].contains("solo"));
}

TEST_F(RemoveTest, RefusalsChangeNothing) {
  InstallPack();
  const std::string before = ReadFile(UserLock());
  struct Case {
    Args args;
    std::string err;
  };
  for (const Case& c : {
           Case{{"remove"}, "错误: 缺少参数: <name>\n建议: 用法: hivekit remove <name>\n"},
           // Nobody at a terminal to confirm: the option that does is named.
           Case{{"remove", "pack"},
                "错误: 标准输入不是终端，无法确认卸载 pack；确认卸载请加 -y\n"
                "建议: hivekit remove pack -y\n"},
           Case{{"remove", "nope", "-y"},
                "错误: 资源未找到: nope\n建议: 使用 hivekit list 查看所有已安装资源\n"},
           Case{{"remove", "pack", "-y", "-a", "codex"}, "错误: pack 未安装到 codex\n"},
           // Installed for the user only: the project has no such resource.
           Case{{"remove", "pack", "-y", "--scope", "project"},
                "错误: 资源未找到: pack\n建议: 使用 hivekit list 查看所有已安装资源\n"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, c.err);
    EXPECT_EQ(ReadFile(UserLock()), before);
    EXPECT_TRUE(Present(home() / ".claude" / "skills" / "a"));
  }
}

// A project's lock file is shared through the repository and may be crafted:
// names that climb out of the agent folders remove nothing at all.
TEST_F(RemoveTest, CraftedProjectLockNamesDeleteNothingOutsideAgentFolders) {
  for (const Args& command : {Args{"remove", "-y"}, Args{"disable"}}) {
    for (const bool by_sub_skill : {true, false}) {
      SCOPED_TRACE(::testing::PrintToString(command) + (by_sub_skill ? " sub-skill" : " name"));
      // project/.claude/skills/../../victim is project/victim.
      WriteFile(project() / "victim" / "keep.txt", "mine\n");
      WriteFile(project() / ".claude" / "skills" / "ok" / "SKILL.md", "# ok\n");
      std::string name = by_sub_skill ? "evil" : "../../victim";
      ojson entry = LockEntry("skill", {Installation("claude-code", "copy", "project")});
      if (by_sub_skill) entry["subSkills"] = {"ok", "../../victim"};
      WriteFile(ProjectLock(), LockText({{name, entry}}));

      Args args = command;
      args.insert(args.begin() + 1, name);
      args.insert(args.end(), {"--scope", "project"});
      auto r = Run(args);
      EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
      EXPECT_NE(r.Err.find("非法的名称"), std::string::npos) << r.Err;
      EXPECT_TRUE(fs::exists(project() / "victim" / "keep.txt"));
      // Checked before anything is removed: the plain name stays too.
      EXPECT_TRUE(fs::exists(project() / ".claude" / "skills" / "ok" / "SKILL.md"));
    }
  }
}

}  // namespace
}  // namespace hivekit::e2e
