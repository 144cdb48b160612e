// init: the skeleton of a new resource project in the working folder; what
// exists already is never overwritten.
#include <gtest/gtest.h>

#include "e2e/installed_state.hpp"
#include "support/pty_shell.hpp"

namespace hivekit::e2e {
namespace {

using Args = std::vector<std::string>;

// The inherited set-up makes project() the working directory, and that is where init creates its
// files.
class InitTest : public InstalledTest {};

TEST_F(InitTest, SkillProjectThenNothingLeftToCreate) {
  // With -y the type is not asked for and a skill is made; without it and without --type the
  // command needs a terminal.
  auto r = Run({"init", "foo", "-y"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "已创建:\n"
            "  + .claude-plugin/plugin.json\n"
            "  + skills/foo/SKILL.md\n"
            "  + skills/foo/references/\n"
            "  + skills/foo/scripts/\n"
            "  + commands/foo/\n");
  EXPECT_EQ(ReadFile(project() / ".claude-plugin" / "plugin.json"),
            "{\n"
            "  \"name\": \"foo\",\n"
            "  \"version\": \"0.1.0\",\n"
            "  \"description\": \"\",\n"
            "  \"author\": {\n"
            "    \"name\": \"\"\n"
            "  },\n"
            "  \"keywords\": [],\n"
            "  \"skills\": \"./skills/\",\n"
            "  \"commands\": \"./commands/\",\n"
            "  \"category\": \"general\"\n"
            "}\n");
  // Front matter first: skill readers skip a SKILL.md without name and description.
  EXPECT_EQ(ReadFile(project() / "skills" / "foo" / "SKILL.md"),
            "---\nname: foo\n"
            "description: 描述这个 Skill 做什么、什么时候使用（Agent 据此决定何时加载它）\n---\n\n"
            "# foo\n\n## 概述\n\n<!-- 描述这个 Skill 的用途 -->\n\n## 使用方式\n\n"
            "<!-- 说明如何触发和使用 -->\n\n## 参考资料\n\n- 参见 `references/` 目录\n");
  // The printed list alone would not prove that the empty folders exist.
  for (const char* dir : {"skills/foo/references", "skills/foo/scripts", "commands/foo"})
    EXPECT_TRUE(fs::is_directory(project() / dir)) << dir;

  // The same project again: the five paths move from created to skipped, and a list without
  // entries is null, not an empty array. ordered_json compares its members in sequence, so the
  // order of the keys is checked too.
  auto again = Run({"init", "foo", "--type", "skill", "--json"});
  ASSERT_EQ(again.ExitCode, 0);
  EXPECT_EQ(ojson::parse(again.Out),
            (ojson{{"created", nullptr},
                   {"name", "foo"},
                   {"skipped",
                    {".claude-plugin/plugin.json", "skills/foo/SKILL.md", "skills/foo/references/",
                     "skills/foo/scripts/", "commands/foo/"}},
                   {"type", "skill"}}));
  auto text = Run({"init", "foo", "-y"});
  EXPECT_TRUE(text.Out.starts_with("已跳过（已存在）:\n  - .claude-plugin/plugin.json\n"));
  EXPECT_TRUE(text.Out.ends_with("  - commands/foo/\n所有文件已存在，无需创建\n")) << text.Out;
}

// A name that YAML would read as a number, a boolean or syntax is quoted, so
// every skill reader still sees the name as text.
TEST_F(InitTest, FrontMatterNameStaysTextForYamlReaders) {
  // Unquoted, YAML may read 2024 as an integer and yes as a boolean, and "a: b" would be a nested
  // mapping. The last case shows that a harmless name stays unquoted.
  const std::pair<const char*, const char*> cases[] = {
      {"2024", "name: \"2024\"\n"},
      {"yes", "name: \"yes\"\n"},
      {"a: b", "name: \"a: b\"\n"},
      {"Code_Review.v2", "name: Code_Review.v2\n"}};
  // The cases share one project. The manifest of the first run is kept by the later ones, but each
  // name has its own skill folder, so each SKILL.md is new.
  for (const auto& [name, want] : cases) {
    auto r = Run({"init", name, "-y"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    // The folder carries the raw name; the quotes belong to the front matter alone.
    std::string text = ReadFile(project() / "skills" / name / "SKILL.md");
    EXPECT_TRUE(text.starts_with(std::string("---\n") + want)) << text;
  }
}

// The template's server lives under mcp/, which a published archive keeps, and
// answers as it is: the resource installs and connects before the author
// writes a line.
TEST_F(InitTest, McpProjectHasManifestServerListAndARunningServer) {
  // Also covers the --type=value spelling and an option placed before the name.
  auto r = Run({"init", "--type=mcp", "srv", "--json"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(ojson::parse(r.Out),
            (ojson{{"created", {".claude-plugin/plugin.json", ".mcp.json", "mcp/server.py"}},
                   {"name", "srv"},
                   {"skipped", nullptr},
                   {"type", "mcp"}}));
  auto manifest = ojson::parse(ReadFile(project() / ".claude-plugin" / "plugin.json"));
  std::vector<std::string> keys;
  // ordered_json keeps the members as they stand in the file, so the comparison fixes their order
  // as well as their presence.
  for (auto& [k, v] : manifest.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "description", "author", "keywords",
                                            "mcpServers", "userConfig", "category"}));
  EXPECT_EQ(manifest["mcpServers"], "./.mcp.json");
  // The ${CLAUDE_PLUGIN_ROOT} placeholder must reach the file unexpanded, for the reader of the
  // configuration to resolve; a path filled in here would tie the resource to this folder.
  EXPECT_EQ(ReadFile(project() / ".mcp.json"),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"srv\": {\n"
            "      \"type\": \"stdio\",\n"
            "      \"command\": \"python3\",\n"
            "      \"args\": [\n"
            "        \"${CLAUDE_PLUGIN_ROOT}/mcp/server.py\"\n"
            "      ],\n"
            "      \"env\": {}\n"
            "    }\n"
            "  }\n"
            "}\n");
  EXPECT_FALSE(Present(project() / "skills"));
  EXPECT_FALSE(Present(project() / "commands"));

  // Sends a single request line and then end of input, so the server must answer tools/list
  // without a handshake before it and exit when its input closes. A pipeline's exit status is that
  // of its last command, here the server. The relative script path relies on the project being the
  // working directory.
  auto answer = testing::RunProcess(
      "/bin/sh",
      {"-c",
       "printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}' | "
       "python3 mcp/server.py"},
      {"PATH=/usr/local/bin:/usr/bin:/bin"});
  ASSERT_EQ(answer.ExitCode, 0) << answer.Err;
  EXPECT_EQ(ojson::parse(answer.Out)["result"]["tools"][0]["name"], "hello") << answer.Out;
}

// A folder that already is a skill, its SKILL.md at the top, gets only the
// manifest that makes it a resource; its own SKILL.md is the skill.
TEST_F(InitTest, AFolderThatIsASkillIsAdoptedAsItIs) {
  // The version sits under metadata, not at the top level; 2.1.0 has to be found there and copied
  // into the manifest.
  const std::string skill =
      "---\nname: pdf-tools\ndescription: Fill PDF forms\nmetadata:\n  version: 2.1.0\n---\n# "
      "PDF\n";
  WriteFile(project() / "SKILL.md", skill);
  WriteFile(project() / "scripts" / "fill.py", "print('fill')\n");
  // No name, type or -y is given: the existing SKILL.md supplies the name pdf-tools and settles
  // the type, so there is nothing to ask.
  auto r = Run({"init"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "已创建:\n"
            "  + .claude-plugin/plugin.json\n"
            "已沿用现有的 SKILL.md 作为这个 Skill，未另建 skills/pdf-tools/\n");
  // "skills" points at the folder itself, where SKILL.md lies, and there is no "commands" member
  // because no such folder is made.
  EXPECT_EQ(ReadFile(project() / ".claude-plugin" / "plugin.json"),
            "{\n"
            "  \"name\": \"pdf-tools\",\n"
            "  \"version\": \"2.1.0\",\n"
            "  \"description\": \"Fill PDF forms\",\n"
            "  \"author\": {\n"
            "    \"name\": \"\"\n"
            "  },\n"
            "  \"keywords\": [],\n"
            "  \"skills\": \"./\",\n"
            "  \"category\": \"general\"\n"
            "}\n");
  EXPECT_EQ(ReadFile(project() / "SKILL.md"), skill);
  EXPECT_FALSE(Present(project() / "skills"));
  EXPECT_FALSE(Present(project() / "commands"));

  // So made, the folder installs as that one skill.
  auto added = Run({"add", project().string(), "-a", "claude-code"});
  ASSERT_EQ(added.ExitCode, 0) << added.Out << added.Err;
  EXPECT_EQ(ReadFile(home() / ".claude" / "skills" / "pdf-tools" / "SKILL.md"), skill);
}

TEST_F(InitTest, ExistingManifestOfAnotherResourceIsKept) {
  // The manifest names "other" while init is asked for foo. The mismatch is no error: the manifest
  // stays as it is and the skill files are created beside it.
  const std::string other = testsupport::ManifestJson("other");
  WriteFile(project() / ".claude-plugin" / "plugin.json", other);
  auto r = Run({"init", "foo", "-y"});
  ASSERT_EQ(r.ExitCode, 0);
  EXPECT_EQ(ReadFile(project() / ".claude-plugin" / "plugin.json"), other);
  EXPECT_TRUE(fs::exists(project() / "skills" / "foo" / "SKILL.md"));
  EXPECT_NE(r.Out.find("已跳过（已存在）:\n  - .claude-plugin/plugin.json"), std::string::npos);
}

TEST_F(InitTest, Refusals) {
  struct Case {
    Args args;
    std::string err;
  };
  // The error text is compared as a whole, suggestion included, and after each refusal the
  // manifest folder must be absent, so the arguments have to be checked before anything is
  // written.
  for (const Case& c : {
           Case{{"init", "foo", "--type", "plugin"},
                "错误: 无效的资源类型: plugin\n建议: 有效类型: skill, mcp\n"},
           Case{{"init", "--type", "mcp"},
                "错误: 缺少参数: <name>\n建议: 用法: hivekit init <name> [--type <skill|mcp>]\n"},
           Case{{"init", "../escape", "-y"},
                "错误: 非法的名称 \"../escape\": 必须是单个目录名\n建议: 用法: hivekit init "
                "<name> [--type <skill|mcp>]\n"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, c.err);
    EXPECT_FALSE(Present(project() / ".claude-plugin"));
  }
  // The project is home/work/app, so ../escape would have landed at home/work/escape. The check
  // inside the loop would not notice a folder there.
  EXPECT_FALSE(Present(project().parent_path() / "escape"));
}

// In a script nobody can answer: the option that does is named at once.
TEST_F(InitTest, WithoutATerminalTheTypeIsNamedNotAskedFor) {
  // Neither -y nor --type is given, so the type is open. The command must fail instead of waiting
  // for input, and must leave no manifest folder.
  auto r = Run({"init", "foo"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Err,
            "错误: 标准输入不是终端，无法选择资源类型；请用 --type 指定\n"
            "建议: hivekit init foo --type skill（或 --type mcp）\n");
  EXPECT_FALSE(Present(project() / ".claude-plugin"));
}

TEST_F(InitTest, OnATerminalTheTypeIsAskedFor) {
  // A pseudo-terminal makes the program take its input for a user's. Run is bypassed here, so the
  // sandbox environment has to be passed by hand, or the real home would be used.
  testing::PtyShell tty(binary(), {"init", "foo"}, Environment());
  ASSERT_TRUE(tty.Started());
  std::string shown;
  ASSERT_TRUE(tty.ReadUntil("请输入序号 (1-2): ", shown)) << shown;
  EXPECT_NE(shown.find("选择资源类型:"), std::string::npos) << shown;
  // Choice 2 is mcp; the .mcp.json line awaited below confirms it, since a skill project does not
  // create that file.
  tty.Type("2\n");
  ASSERT_TRUE(tty.ReadUntil("已创建:", shown)) << shown;
  ASSERT_TRUE(tty.ReadUntil(".mcp.json", shown)) << shown;
}

}  // namespace
}  // namespace hivekit::e2e
