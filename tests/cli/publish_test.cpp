// The publish command's manifest rewriting and package checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/commands/publish/checks.hpp"
#include "cli/commands/publish/manifest.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::cli::publish {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::ResourceFolder;
using testsupport::ScratchDir;

// Reports a parse failure without ending the test, because fatal assertions can't be used in a
// function that returns a value. The caller then goes on with an empty manifest.
model::PluginJson Manifest(std::string_view json) {
  auto m = model::ParsePluginJson(json);
  EXPECT_TRUE(m) << m.error().message();
  return m.value_or(model::PluginJson{});
}

TEST(UpdateTopLevelField, KeepsMemberOrderAndValueTokens) {
  // Odd spacing, an escaped string and nested values must come back re-indented
  // but otherwise unchanged; the replaced member stays where it was.
  std::string text = R"({"name":"demo", "category" : "Coding",
    "tags":["a", "b"], "userConfig": {"K": {"default": "x\u0041<", "n": 1.50}}, "e": {}, "l": []})";
  auto out = UpdateTopLevelField(text, "category", "general");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, R"({
  "name": "demo",
  "category": "general",
  "tags": [
    "a",
    "b"
  ],
  "userConfig": {
    "K": {
      "default": "x\u0041<",
      "n": 1.50
    }
  },
  "e": {},
  "l": []
}
)");
}

TEST(UpdateTopLevelField, AppendsAMissingMemberAtTheEnd) {
  auto out = UpdateTopLevelField(R"({"name": "x", "version": "1.0.0"})", "author",
                                 AuthorValue({"Ann <a&b>", "ann@example.com", ""}));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, R"({
  "name": "x",
  "version": "1.0.0",
  "author": {
    "name": "Ann \u003ca\u0026b\u003e",
    "email": "ann@example.com"
  }
}
)");
  // With no member to follow, the new one must come without a leading comma.
  auto empty = UpdateTopLevelField("{}", "category", "general");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "{\n  \"category\": \"general\"\n}\n");
}

// Valid JSON of the wrong kind gets its own message. Truncated and empty texts must also return an
// error rather than a partly rewritten manifest.
TEST(UpdateTopLevelField, RefusesWhatIsNotAnObject) {
  auto list = UpdateTopLevelField("[1]", "k", 1);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "plugin.json 顶层必须是 JSON object");
  EXPECT_FALSE(UpdateTopLevelField(R"({"a": )", "k", 1));
  EXPECT_FALSE(UpdateTopLevelField("", "k", 1));
}

// A leading dot alone doesn't make a path explicit: ".hidden" becomes "./.hidden", while "./x" and
// "../x" stay. The empty string stays empty, so an unset path doesn't turn into "./".
TEST(ExplicitRelPath, PrefixesOnlyPlainRelativePaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"skills", "./skills"},     {"a/b", "./a/b"}, {"./x", "./x"},   {"../x", "../x"},
      {"${ROOT}/x", "${ROOT}/x"}, {"~/x", "~/x"},   {"/abs", "/abs"}, {"", ""},
      {".hidden", "./.hidden"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ExplicitRelPath(in), want) << in;
}

TEST(ParsePublishArgs, ReadsOptionsInEitherFormAndKeepsNoteOrder) {
  // Notes accumulate across both spellings, but a repeated note file replaces the earlier one, so
  // f2 wins over f1. The bare word "stray" must not disturb the options after it.
  PublishArgs a = ParsePublishArgs(
      {"--release-note", "a", "--type=mcp", "stray", "--release-note-file", "f1",
       "--release-note=b", "--release-note-file=f2", "--set-version=2.0.0", "--dry-run", "--type"});
  EXPECT_TRUE(a.DryRun);
  EXPECT_EQ(a.Version, "2.0.0");
  EXPECT_EQ(a.Type, "mcp");  // the trailing --type has no value and is ignored
  EXPECT_THAT(a.ReleaseNotes, ElementsAre("a", "b"));
  EXPECT_EQ(a.ReleaseNoteFile, "f2");
}

TEST(ValidateRequiredFields, CollectsEveryMissingField) {
  model::PluginJson m;
  m.Name = "x";
  // Only the name is set, so the three other fields must be reported together, in this order,
  // instead of stopping at the first.
  EXPECT_THAT(ValidateRequiredFields(m),
              ElementsAre("version 不能为空", "description 不能为空", "author.name 不能为空"));
  EXPECT_EQ(IndentErrors({"a", "b"}), "  - a\n  - b");
}

TEST(ValidateTypeSpecific, ChecksEachTypesContent) {
  struct Case {
    const char* label;
    const char* type;
    // Fills an empty scratch folder before the check runs.
    std::function<void(ResourceFolder&)> build;
    const char* extra;  // manifest members
    std::string want;   // substring of the only finding; empty: no finding
  };
  // For a skill, either folder is enough. For mcp, the servers may stand under mcpServers or
  // directly at the top level; an empty mcpServers object has its own finding, while a list counts
  // as a parse failure. The plugin type has no finding even for an empty folder, because its
  // components are judged by ValidatePluginManifest.
  const Case cases[] = {
      {"skill with a skill", "skill", [](ResourceFolder& f) { f.Skill("a"); }, "", ""},
      {"commands only", "skill", [](ResourceFolder& f) { f.Command("run.md"); }, "", ""},
      {"neither folder", "skill", [](ResourceFolder&) {}, "", "skills/ 或 commands/ 目录不存在"},
      {"skill file only at the top", "skill", [](ResourceFolder& f) { f.Skill(); }, "",
       "skills/ 目录下未找到 SKILL.md"},
      {"mcp ok", "mcp", [](ResourceFolder& f) { f.McpJson(); }, "", ""},
      {"mcp at a declared path", "mcp",
       [](ResourceFolder& f) { f.File("conf/servers.json", testsupport::McpJsonText()); },
       R"("mcpServers": "conf/servers.json")", ""},
      {"mcp missing", "mcp", [](ResourceFolder&) {}, "", ".mcp.json 不存在: "},
      {"mcp not json", "mcp", [](ResourceFolder& f) { f.McpJson("{"); }, "", ".mcp.json 解析失败"},
      {"mcp servers a list", "mcp", [](ResourceFolder& f) { f.McpJson(R"({"mcpServers": []})"); },
       "", ".mcp.json 解析失败"},
      {"mcp no servers", "mcp", [](ResourceFolder& f) { f.McpJson(R"({"mcpServers": {}})"); }, "",
       ".mcp.json 中 mcpServers 为空"},
      {"mcp servers at the top level", "mcp",
       [](ResourceFolder& f) { f.McpJson(R"({"db": {"command": "db-mcp"}})"); }, "", ""},
      {"plugin", "plugin", [](ResourceFolder&) {}, "", ""},
  };
  for (const Case& c : cases) {
    // A new folder for each row, so that files built for one can't satisfy the next.
    ScratchDir dir;
    ResourceFolder f(dir.path());
    c.build(f);
    auto errs = ValidateTypeSpecific(c.type, dir.path(),
                                     Manifest(testsupport::ManifestJson("x", "1.0.0", c.extra)));
    if (c.want.empty()) {
      // front() is evaluated only when the expectation fails, which means that errs has an
      // element.
      EXPECT_TRUE(errs.empty()) << c.label << ": " << errs.front();
    } else {
      // Fatal, because the next line reads errs[0].
      ASSERT_EQ(errs.size(), 1u) << c.label;
      EXPECT_THAT(errs[0], HasSubstr(c.want)) << c.label;
    }
  }
}

TEST(ValidatePluginManifest, RefusesWhatClaudeCodeWouldMisload) {
  ScratchDir dir;
  // notes.md has to exist as a file, so that the commands entry is refused for being the wrong
  // kind and not for being absent.
  ResourceFolder(dir.path()).Skill("a").File("notes.md").Hooks();
  auto errs = ValidatePluginManifest(
      dir.path(), Manifest(testsupport::ManifestJson(
                      "x", "1.0.0",
                      R"("agents": ["./agents/x.md"], "hooks": ["./hooks/hooks.json", "../x.json"],
                         "skills": ["./skills", "./gone", "/etc"], "commands": "notes.md")")));
  // Seven declared entries give six findings: "./skills" is the one that passes. Findings come
  // grouped by field, and one bad entry doesn't hide the next.
  EXPECT_THAT(
      errs, ElementsAre(HasSubstr("不得声明 agents 字段"),
                        HasSubstr("不得声明 hooks: \"./hooks/hooks.json\""),
                        "hooks 不允许越出发布目录: ../x.json", "skills 声明的路径不存在: ./gone",
                        "skills 不允许绝对路径: /etc", "commands 应指向目录，但 notes.md 是文件"));

  ScratchDir empty;
  EXPECT_THAT(ValidatePluginManifest(empty.path(), Manifest(testsupport::ManifestJson("x"))),
              ElementsAre(HasSubstr("未找到任何 Plugin 组件")));
  // Adds hooks to the same folder; that one component is enough to clear the finding above.
  ResourceFolder(empty.path()).Hooks();
  EXPECT_TRUE(
      ValidatePluginManifest(empty.path(), Manifest(testsupport::ManifestJson("x"))).empty());
}

// Only members that change are returned: hooks is already explicit and so is absent. A string
// stays a string and a list stays a list, with its explicit entries kept in place, so the result
// can replace the member directly. The notes show both forms as bracketed lists.
TEST(NormalizePluginPaths, MakesPathsExplicitKeepingEachMembersForm) {
  auto fixes = NormalizePluginPaths(Manifest(testsupport::ManifestJson(
      "x", "1.0.0", R"("skills": "skills", "commands": ["cmds", "./more"], "hooks": "./h.json")")));
  ASSERT_EQ(fixes.Members.size(), 2u);
  EXPECT_EQ(fixes.Members[0].first, "skills");
  EXPECT_EQ(fixes.Members[0].second, "./skills");
  EXPECT_EQ(fixes.Members[1].first, "commands");
  EXPECT_EQ(fixes.Members[1].second, model::ordered_json::parse(R"(["./cmds", "./more"])"));
  EXPECT_THAT(fixes.Notes, ElementsAre("skills: [skills] → [./skills]",
                                       "commands: [cmds ./more] → [./cmds ./more]"));
}

// Every place a server or a hook can name a file through the resource root,
// judged against what the archive holds.
TEST(FindUnpackedReferences, NamesWhatServersAndHooksNeedButTheArchiveLacks) {
  // The folder deliberately lacks lib, mcp/run.db and scripts/later.py. PYTHONPATH holds two paths
  // joined by a colon, and only the lib part is to be reported. The root itself, a path leading
  // out of it, a plain relative word and the url must produce no finding.
  ScratchDir dir;
  ResourceFolder(dir.path())
      .McpJson(R"({"clock": {
          "command": "${CLAUDE_PLUGIN_ROOT}/bin/run",
          "args": ["${CLAUDE_PLUGIN_ROOT}/server.py", "--db=${CLAUDE_PLUGIN_ROOT}/mcp/run.db",
                   "${CLAUDE_PLUGIN_ROOT}", "${CLAUDE_PLUGIN_ROOT}/../outside", "mcp/plain"],
          "env": {"PYTHONPATH": "${CLAUDE_PLUGIN_ROOT}/lib:${CLAUDE_PLUGIN_ROOT}/mcp/vendor"},
          "cwd": "${CLAUDE_PLUGIN_ROOT}/mcp",
          "url": "${CLAUDE_PLUGIN_ROOT}/not-launched"}})")
      .File("bin/run")
      .File("server.py")
      .File("mcp/vendor/m.py")
      .File("mcp/node_modules/x.js")
      .File("hooks/hooks.json", R"({"hooks": {"SessionStart": [{"hooks": [
          {"type": "command", "command": "\"$CLAUDE_PLUGIN_ROOT/hooks/start.sh\" --quiet"},
          {"type": "command", "command": "python3 ${CLAUDE_PLUGIN_ROOT}/scripts/later.py"},
          {"type": "command", "command": "node ${CLAUDE_PLUGIN_ROOT}/mcp/node_modules/x.js"}]}]}})")
      .File("hooks/start.sh")
      .File("conf/servers.json", R"({"mcpServers": {}})");
  auto manifest = Manifest(testsupport::ManifestJson(
      "x", "1.0.0", R"("mcpServers": ["./.mcp.json", "conf/servers.json"])"));

  // The same folder is judged under both rule sets. The packed list and the check must use the
  // same rules, since a path absent from disk is judged by whether the rules would take it: lib is
  // reported under kConventional but not under kWhole, and mcp/run.db under neither.
  for (auto rules : {tarx::PackRules::kConventional, tarx::PackRules::kWhole}) {
    auto packed = tarx::PackedPaths(dir.path(), tarx::PackOptions{rules, std::nullopt});
    ASSERT_TRUE(packed) << packed.error().message();
    auto found = FindUnpackedReferences(dir.path(), manifest, rules, *packed);
    if (rules == tarx::PackRules::kWhole) {
      // Even when the whole folder is packed, node_modules stays out, so this hook reference is
      // still reported.
      EXPECT_THAT(found,
                  ElementsAre("mcp/node_modules/x.js: hooks/hooks.json（不会被打进发布包）"));
      continue;
    }
    // The file declared in the manifest comes first, then the server's paths, then those of the
    // hooks.
    EXPECT_THAT(found,
                ElementsAre("conf/servers.json: plugin.json 的 mcpServers（不会被打进发布包）",
                            "bin/run: .mcp.json 的 server \"clock\"（不会被打进发布包）",
                            "server.py: .mcp.json 的 server \"clock\"（不会被打进发布包）",
                            "lib: .mcp.json 的 server \"clock\"（不会被打进发布包）",
                            "scripts/later.py: hooks/hooks.json（不会被打进发布包）",
                            "mcp/node_modules/x.js: hooks/hooks.json（不会被打进发布包）"));
  }
}

TEST(FindIncompleteSubSkills, NamesSubFoldersWithoutSkillFile) {
  ScratchDir dir;
  ResourceFolder(dir.path()).Skill("a").Dir("skills/c").Dir("skills/b");
  auto manifest = Manifest(testsupport::ManifestJson("pack"));
  // c was created before b, so the expected order shows that names come back sorted and not in
  // creation order.
  EXPECT_THAT(FindIncompleteSubSkills(dir.path(), manifest), ElementsAre("b", "c"));

  // Listed paths: only those that exist are judged.
  auto listed = Manifest(testsupport::ManifestJson(
      "pack", "1.0.0", R"("skills": ["./skills/a", "skills/b/", "./nope"])"));
  // c also lacks its skill file but isn't listed, so it goes unreported. "skills/b/" yields plain
  // "b" despite its trailing slash and missing "./".
  EXPECT_THAT(FindIncompleteSubSkills(dir.path(), listed), ElementsAre("b"));

  // A folder named like the resource makes it a single skill, not a pack.
  ResourceFolder(dir.path()).Dir("skills/pack");
  // Must come last: the extra folder changes how the whole resource is read, and the expectations
  // above rely on its absence. The folder has no skill file of its own, and still nothing is
  // reported.
  EXPECT_TRUE(FindIncompleteSubSkills(dir.path(), manifest).empty());
}

}  // namespace
}  // namespace hivekit::cli::publish
