/*
 * Checks how a resource's type is settled as skill, plugin or mcp, or refused with a typed error.
 * A table of cases feeds one parameterized test, which parses a manifest, optionally builds a
 * folder on disk, calls Resolve and compares either the type and warnings or the refusal's kind,
 * message and suggestion. A second test runs ScanComponents over small folder layouts to pin down
 * which files count as components. The last one follows a refusal through wrapping into the
 * command result that users see.
 */
#include "restype/restype.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "support/resource_fixture.hpp"

namespace hivekit::restype {
namespace {

using testsupport::ManifestJson;
using testsupport::ResourceFolder;
using testsupport::ScratchDir;

using Shape = std::function<void(ResourceFolder&)>;

// Rows use designated initializers, which must follow declaration order, so moving a field here
// breaks the rows that name it. Fields a row leaves out keep their defaults, and an omitted flag,
// metadata or lock reaches Resolve as an empty string, which the rows expect to count as
// undeclared.
struct Case {
  std::string name;
  std::string flag{}, metadata{}, lock{};
  // Decides whether wrong metadata is corrected or refused. With metadata "skill" and a folder
  // holding skills and agents, false gives plugin plus a warning, while true gives kTypeConflict.
  bool publishing = false;
  std::string manifest_extra{};  // component declarations in the manifest
  // Null differs from a shape that writes nothing: null leaves Dir empty, so the manifest's
  // declarations are what inference has to go on, while the `empty` shape passes a real folder
  // without components.
  Shape folder{};                // null: no folder to scan
  // Expected outcome: a type (and optional warning), or a refusal.
  std::string type{};
  std::string warning{};
  // Having a value is what marks the row as a refusal; type and warning are then not looked at.
  std::optional<ErrorKind> kind{};
  // Compared in full, including the label of the source at fault: "--type", "发布元数据" or "锁文件" for
  // an unknown type.
  std::string message{};
  std::string suggestion{};
};

const char* kConflictHint = "请把发布类型改为 plugin";
// The `<name>` placeholders are expected literally; the suggestion is not filled in with the
// resource's name, even though the manifest under test is called demo.
const char* kChangedHint = "请先 hivekit remove <name> 卸载旧安装，再重新 hivekit add <name>";

std::vector<Case> Cases() {
  auto skills_a = [](ResourceFolder& f) { f.Skill("a"); };
  auto only_mcp = [](ResourceFolder& f) { f.McpJson(); };
  // Holds a skill as well as an agent, which is why the messages expected for it list
  // "skills、agents".
  auto agents_md = [](ResourceFolder& f) { f.Skill("a").Agent("x.md"); };
  auto empty = [](ResourceFolder&) {};
  // Rows with several sources pin down their order. In ReconciledTypeIsComparedWithLock, metadata
  // says mcp but the folder has only a skill, so the type becomes skill first and is then refused
  // against the locked mcp. In FlagIsNotComparedWithLock, the flag skill wins over a locked mcp
  // with no refusal.
  return {
      // Inference from the folder alone.
      {.name = "SkillFolderIsSkill", .folder = skills_a, .type = "skill"},
      {.name = "McpFileIsMcp", .folder = only_mcp, .type = "mcp"},
      {.name = "McpWithCommandsIsPlugin",
       .folder = [](ResourceFolder& f) { f.McpJson().Command("x.md"); },
       .type = "plugin"},
      {.name = "HooksIsPlugin", .folder = [](ResourceFolder& f) { f.Hooks(); }, .type = "plugin"},
      {.name = "NothingInstallable",
       .folder = empty,
       .kind = ErrorKind::kNoComponents,
       .message = "无法推断资源类型: demo（包内没有 skills/commands、mcpServers、agents 或 hooks "
                  "任何一种可安装组件）",
       .suggestion = "请检查发布包结构，或在发布元数据中显式声明 type"},
      // Inference from manifest declarations when there is no folder; an empty
      // value still declares the component.
      {.name = "DeclaredEmptySkillsIsSkill", .manifest_extra = R"("skills": [])", .type = "skill"},
      {.name = "DeclaredCommandsIsSkill", .manifest_extra = R"("commands": "")", .type = "skill"},
      {.name = "DeclaredAgentsWithMcpIsPlugin",
       .manifest_extra = R"("agents": "./agents", "mcpServers": "./.mcp.json")",
       .type = "plugin"},
      {.name = "DeclaredMcpIsMcp", .manifest_extra = R"("mcpServers": {})", .type = "mcp"},
      {.name = "DeclaredMcpAndSkillsIsPlugin",
       .manifest_extra = R"("mcpServers": {}, "skills": "./skills")",
       .type = "plugin"},
      {.name = "NullDeclarationCountsAsAbsent",
       .manifest_extra = R"("skills": null)",
       .kind = ErrorKind::kNoComponents,
       .message = "无法推断资源类型: demo（包内没有 skills/commands、mcpServers、agents 或 hooks "
                  "任何一种可安装组件）",
       .suggestion = "请检查发布包结构，或在发布元数据中显式声明 type"},
      // --type.
      {.name = "FlagMcpWithSkillsConflicts",
       .flag = "mcp",
       .folder = [](ResourceFolder& f) { f.Skill().McpJson(); },
       .kind = ErrorKind::kTypeConflict,
       .message = "声明 type=mcp，但包内含 skills、mcpServers",
       .suggestion = kConflictHint},
      {.name = "FlagIsCaseSensitive",
       .flag = "Skill",
       .folder = skills_a,
       .kind = ErrorKind::kUnknownType,
       .message = "--type 声明了未知的资源类型: Skill",
       .suggestion = "有效值: skill, plugin, mcp"},
      {.name = "FlagIsNotComparedWithLock",
       .flag = "skill",
       .lock = "mcp",
       .folder = skills_a,
       .type = "skill"},
      {.name = "FlagSkillWithMcpConflicts",
       .flag = "skill",
       .folder = [](ResourceFolder& f) { f.Skill("a").McpJson(); },
       .kind = ErrorKind::kTypeConflict,
       .message = "声明 type=skill，但包内同时含 MCP 配置 —— 混合组件无法用单一 Skill 安装模式承载",
       .suggestion = kConflictHint},
      {.name = "FlagMcpOnEmptyFolderIsConsistent", .flag = "mcp", .folder = empty, .type = "mcp"},
      {.name = "FlagPluginFitsAnything", .flag = "plugin", .folder = only_mcp, .type = "plugin"},
      {.name = "FlagUncheckedWithoutFolder",
       .flag = "mcp",
       .manifest_extra = R"("skills": "./skills")",
       .type = "mcp"},
      {.name = "PublishSkillWithAgentsConflicts",
       .flag = "skill",
       .publishing = true,
       .folder = agents_md,
       .kind = ErrorKind::kTypeConflict,
       .message = "声明 type=skill，但包内含 skills、agents —— Agent 与 Hook 只有注册为 Claude "
                  "Plugin 才会生效",
       .suggestion = kConflictHint},
      // Registry metadata.
      {.name = "MetadataSkillWithAgentsIsReconciled",
       .metadata = "skill",
       .folder = agents_md,
       .type = "plugin",
       .warning =
           "发布元数据声明该资源为 skill，但包内含 skills、agents —— 已按 plugin "
           "安装。请联系发布者在服务端更正资源类型；类型不符时按声明安装会让这些组件静默不生效。"},
      {.name = "MetadataIsNeverReconciledWhilePublishing",
       .metadata = "skill",
       .publishing = true,
       .folder = agents_md,
       .kind = ErrorKind::kTypeConflict,
       .message = "声明 type=skill，但包内含 skills、agents —— Agent 与 Hook 只有注册为 Claude "
                  "Plugin 才会生效",
       .suggestion = kConflictHint},
      {.name = "ReconciledTypeIsComparedWithLock",
       .metadata = "mcp",
       .lock = "mcp",
       .folder = skills_a,
       .kind = ErrorKind::kTypeChanged,
       .message = "资源类型已从 mcp 变为 skill，不支持自动迁移",
       .suggestion = kChangedHint},
      {.name = "MetadataConsistentKeepsLockedType",
       .metadata = "mcp",
       .lock = "mcp",
       .folder = only_mcp,
       .type = "mcp"},
      {.name = "MetadataUnknown",
       .metadata = "tool",
       .folder = skills_a,
       .kind = ErrorKind::kUnknownType,
       .message = "发布元数据 声明了未知的资源类型: tool",
       .suggestion = "有效值: skill, plugin, mcp"},
      // A manifest that makes the folder itself the skill: what the folder
      // holds beside its SKILL.md is the skill's own, whatever it is called.
      {.name = "SkillFolderKeepsItsAgentsAndHooks",
       .metadata = "skill",
       .manifest_extra = R"("skills": "./")",
       .folder = [](ResourceFolder& f) { f.File("SKILL.md", "x").Agent("x.md").Hooks(); },
       .type = "skill"},
      {.name = "SkillFolderStillConflictsWithDeclaredMcp",
       .flag = "mcp",
       .manifest_extra = R"("skills": ".")",
       .folder = [](ResourceFolder& f) { f.File("SKILL.md", "x").Agent("x.md"); },
       .kind = ErrorKind::kTypeConflict,
       .message = "声明 type=mcp，但包内含 skills",
       .suggestion = kConflictHint},
      {.name = "RootSkillsPathWithoutSkillFileIsScanned",
       .metadata = "skill",
       .manifest_extra = R"("skills": "./")",
       .folder = agents_md,
       .type = "plugin",
       .warning =
           "发布元数据声明该资源为 skill，但包内含 skills、agents —— 已按 plugin "
           "安装。请联系发布者在服务端更正资源类型；类型不符时按声明安装会让这些组件静默不生效。"},
      // Lock entry.
      {.name = "LockPluginIsKept", .lock = "plugin", .folder = skills_a, .type = "plugin"},
      {.name = "LockSkillNowWithHooksChanged",
       .lock = "skill",
       .folder = [](ResourceFolder& f) { f.Skill("a").Hooks(); },
       .kind = ErrorKind::kTypeChanged,
       .message = "资源类型已从 skill 变为 plugin，不支持自动迁移",
       .suggestion = kChangedHint},
      {.name = "LockKeptWhenFolderEmpty", .lock = "mcp", .folder = empty, .type = "mcp"},
      {.name = "LockInvalid",
       .lock = "skills",
       .folder = skills_a,
       .kind = ErrorKind::kUnknownType,
       .message = "锁文件 声明了未知的资源类型: skills",
       .suggestion = "有效值: skill, plugin, mcp"},
  };
}

class ResolveTable : public ::testing::TestWithParam<Case> {};

TEST_P(ResolveTable, DecidesTypeOrRefuses) {
  const Case& c = GetParam();
  // The extra declarations go through the real parser, so the rows on empty and null values cover
  // parsing and Resolve together: `"skills": []` must still count as declared, `"skills": null`
  // must not.
  auto manifest = model::ParsePluginJson(ManifestJson("demo", "1.0.0", c.manifest_extra));
  ASSERT_TRUE(manifest) << manifest.error().message();

  // Declared outside the block below because Resolve reads the folder after that block has ended.
  ScratchDir tmp;
  ResolveInput in{.Publishing = c.publishing,
                  .FlagType = c.flag,
                  .MetadataType = c.metadata,
                  .LockType = c.lock,
                  .Manifest = *manifest,
                  .Dir = {}};
  if (c.folder) {
    ResourceFolder folder(tmp.path() / "res");
    c.folder(folder);
    in.Dir = folder.path();
  }

  auto got = Resolve(in);
  if (c.kind) {
    // Must stop the test here, since error() is read next; the resolved type is printed only when
    // a value came back unexpectedly.
    ASSERT_FALSE(got) << "resolved as " << got->Type;
    EXPECT_EQ(got.error().message(), c.message);
    // Unqualified Error is the refusal type of this namespace, carrying Kind, Message and
    // Suggestion; As digs it out of the general error that Resolve returns.
    const Error* e = got.error().As<Error>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Kind, *c.kind);
    EXPECT_EQ(e->Message, c.message);
    EXPECT_EQ(e->Suggestion, c.suggestion);
    return;
  }
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Type, c.type);
  // A row without a warning demands that none was given, so a stray warning fails it. Otherwise
  // the list must hold exactly the one expected text.
  if (c.warning.empty()) {
    EXPECT_TRUE(got->Warnings.empty());
  } else {
    EXPECT_EQ(got->Warnings, std::vector<std::string>{c.warning});
  }
}

// The row name becomes the end of the test name, as in
// Rules/ResolveTable.DecidesTypeOrRefuses/HooksIsPlugin. GoogleTest therefore needs names that are
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rules, ResolveTable, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// Rows are filled by position, so field order matters. The name also serves as the folder name
// under the scratch directory: it must be unique and must not be "elsewhere". The shape is called
// without a null check.
struct ScanCase {
  std::string name;
  Shape folder;
  Components want;
};

TEST(ScanComponents, LooksOnlyAtRealFilesInConventionalPlaces) {
  ScratchDir tmp;
  // Link targets with real content, so a link row that finds nothing shows the link was not
  // followed, not that it pointed nowhere. The shapes capture this object by reference, so it has
  // to outlive the table.
  ResourceFolder elsewhere(tmp.path() / "elsewhere");
  elsewhere.Skill().File("SKILL.md", "x").Command("x.md");

  // Depth limits are tested on both sides: commands/a/b/c/d/x.md is found and one folder deeper is
  // not, while a skill counts under "a" but not under "a/b".
  std::vector<ScanCase> cases = {
      {"SkillsRootFile", [](ResourceFolder& f) { f.Skill(); }, {.Skills = true}},
      {"SkillTwoLevelsDownIsNoSkill", [](ResourceFolder& f) { f.Skill("a/b"); }, {}},
      {"LinkedSkillFileIsNoSkill",
       [&](ResourceFolder& f) { f.Link("skills/SKILL.md", elsewhere.path() / "SKILL.md"); },
       {}},
      {"LinkedSkillFolderIsNotEntered",
       [&](ResourceFolder& f) { f.Link("skills/a", elsewhere.path() / "skills"); },
       {}},
      {"CommandsFourLevelsDown",
       [](ResourceFolder& f) { f.Command("a/b/c/d/x.md"); },
       {.Commands = true}},
      {"CommandsFiveLevelsDownUnseen", [](ResourceFolder& f) { f.Command("a/b/c/d/e/x.md"); }, {}},
      {"MarkdownExtensionIgnoresCase",
       [](ResourceFolder& f) { f.File("agents/Helper.MD", "x"); },
       {.Agents = true}},
      {"OtherFilesAreNoCommands", [](ResourceFolder& f) { f.File("commands/notes.txt", "x"); }, {}},
      {"LinkedCommandsFolderIsNotEntered",
       [&](ResourceFolder& f) { f.Link("commands", elsewhere.path() / "commands"); },
       {}},
      {"HooksFolderInsteadOfFile", [](ResourceFolder& f) { f.Dir("hooks/hooks.json"); }, {}},
      {"Everything",
       [](ResourceFolder& f) { f.Skill("a").Command("x.md").Agent("y.md").Hooks().McpJson(); },
       {true, true, true, true, true, false}},
  };
  // Turns the result into a list that EXPECT_EQ can compare and print. A field added to Components
  // goes unchecked until it is listed here.
  auto flags = [](const Components& c) {
    return std::vector<bool>{c.Skills, c.Commands, c.Agents, c.Hooks, c.McpServers, c.Known};
  };
  for (const auto& c : cases) {
    ResourceFolder folder(tmp.path() / c.name);
    c.folder(folder);
    EXPECT_EQ(flags(ScanComponents(folder.path())), flags(c.want)) << c.name;
  }
  // An empty path must give the same result as a default Components.
  EXPECT_EQ(flags(ScanComponents({})), flags(Components{}));
}

TEST(RestypeCommandError, TakesRefusalThroughWrappingElsePlainText) {
  ScratchDir tmp;
  ResourceFolder folder(tmp.path() / "res");
  auto manifest = model::ParsePluginJson(ManifestJson("demo"));
  ASSERT_TRUE(manifest);
  // The folder has no components either, yet the refusal expected is the one for the unknown flag,
  // not kNoComponents.
  auto refused = Resolve({.FlagType = "bogus", .Manifest = *manifest, .Dir = folder.path()});
  ASSERT_FALSE(refused);
  hivekit::Error wrapped = refused.error().Wrap("resolve demo");
  EXPECT_TRUE(IsKind(wrapped, ErrorKind::kUnknownType));
  // Guards against IsKind accepting a refusal of a different kind.
  EXPECT_FALSE(IsKind(wrapped, ErrorKind::kTypeConflict));

  // The expected message lacks the "resolve demo" context, so it has to come from the inner
  // refusal and not from the wrapper's text.
  model::CommandResult r = RestypeCommandResult(wrapped);
  EXPECT_FALSE(r.Success);
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Message, "--type 声明了未知的资源类型: bogus");
  EXPECT_EQ(r.Error->Suggestion, "有效值: skill, plugin, mcp");

  // With no refusal inside, the error's own text becomes the message and the suggestion stays
  // empty.
  model::CommandError plain = RestypeCommandError(hivekit::Error("目录不存在: /x"));
  EXPECT_EQ(plain.Message, "目录不存在: /x");
  EXPECT_EQ(plain.Suggestion, "");
  EXPECT_FALSE(IsKind(hivekit::Error("x"), ErrorKind::kNoComponents));
}

}  // namespace
}  // namespace hivekit::restype
