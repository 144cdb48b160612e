/*
 * Checks how a folder is turned into a manifest from its SKILL.md files when it may have no
 * plugin.json, and how the front matter of such a file is read. Folder shapes run through
 * LoadManifest in a scratch directory, while ParseSkillFrontMatter is given plain text and a path
 * for its messages. Three outcomes are kept apart throughout: nothing there, a field that is
 * present but unusable, and YAML that cannot be parsed. The limits on name length, nesting and
 * block size are tried from both sides.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "marketplace/marketplace.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::marketplace {
namespace {

using testsupport::ManifestJson;
using testsupport::ResourceFolder;
using testsupport::ScratchDir;
namespace fs = std::filesystem;

// The front part has to end with a line feed, because the closing fence is appended directly;
// otherwise the last field would swallow the three hyphens.
std::string SkillMd(std::string_view front, std::string_view body = "# Skill\n") {
  return "---\n" + std::string(front) + "---\n\n" + std::string(body);
}

// Has both a name and a description, which a skill needs to be loadable;
// RootSkillWithoutDescription shows the refusal when one is absent.
std::string Loadable(std::string_view name) {
  return SkillMd("name: " + std::string(name) + "\ndescription: Does " + std::string(name) + "\n");
}

// Shapes of folders as they are found in the wild, and the manifest each gives.
struct ShapeCase {
  // Used as the end of the gtest name, so it must be unique and made of letters and digits.
  std::string name;
  // Fills the folder, which starts out empty, just before LoadManifest looks at it.
  std::function<void(ResourceFolder&)> build;
  // Derived (or read) manifest; empty want_name: the folder is no resource.
  std::string want_name{}, want_version{}, want_skills{}, want_description{};
  // For a failure: the message's start, with <dir> for the folder.
  std::string want_error{};
};

class LoadManifestShapes : public ::testing::TestWithParam<ShapeCase> {};

// Success and failure share this body: a row with want_error needs no other expectation, and a row
// without it must load.
TEST_P(LoadManifestShapes, DerivesWhatTheAgentsWouldLoad) {
  const ShapeCase& c = GetParam();
  ScratchDir tmp;
  // The folder's name differs from the pack name passed to LoadManifest, so an expected
  // "repo-name" proves that the name came from the argument and not from the path.
  ResourceFolder folder(tmp.path() / "collection");
  c.build(folder);

  auto got = LoadManifest(folder.path(), "repo-name");
  if (!c.want_error.empty()) {
    ASSERT_FALSE(got) << got->Name;
    std::string want = c.want_error;
    // Only the first placeholder is replaced, and 5 is its length. The real path is known only
    // now, as the scratch directory is made for each run.
    if (auto at = want.find("<dir>"); at != std::string::npos)
      want.replace(at, 5, folder.path().string());
    EXPECT_TRUE(got.error().message().starts_with(want)) << got.error().message();
    // A failed result holds no manifest, so the checks below must not be reached.
    return;
  }
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Name, c.want_name);
  EXPECT_EQ(got->Version, c.want_version);
  // The form counts as well as the content: a skill at the root is the plain string "./", a
  // collection is an array even with one entry, and a manifest naming no skills gives null.
  EXPECT_EQ(got->Skills.MarshalText(), c.want_skills);
  // Rows that leave the description out do not compare it, so an unexpected one goes unnoticed
  // there.
  if (!c.want_description.empty()) {
    EXPECT_EQ(got->Description, c.want_description);
  }
}

// The rows together fix the order of the search: a plugin.json first, then a SKILL.md at the root,
// then the folders under skills/, and last the folders one level down. A later place is used only
// when the earlier ones give nothing loadable.
INSTANTIATE_TEST_SUITE_P(
    Shapes, LoadManifestShapes,
    ::testing::ValuesIn(std::vector<ShapeCase>{
        {"PlainSkill",
         [](ResourceFolder& f) {
           // The description is a folded YAML block, which ends with a line feed of its own; the
           // expected text has none. The other files beside SKILL.md have no influence on the
           // result.
           f.File("SKILL.md", SkillMd("name: pdf-tools\ndescription: >\n  Fill and merge PDF "
                                      "forms.\nlicense: MIT\n"))
               .File("references/forms.md", "# Forms\n")
               .File("scripts/fill.py", "print(1)\n")
               .File("assets/logo.png", "png");
         },
         "pdf-tools", "0.0.0", R"("./")", "Fill and merge PDF forms."},
        {"PlainSkillMetadataVersionFirst",
         [](ResourceFolder& f) {
           // Both versions are present and the one under metadata wins: 1.2.0 and not 9.0.0.
           f.File("SKILL.md", SkillMd("name: a\ndescription: b\nversion: 9.0.0\nmetadata:\n  "
                                      "version: \"1.2.0\"\n"));
         },
         "a", "1.2.0", R"("./")"},
        {"PlainSkillTopLevelVersion",
         [](ResourceFolder& f) {
           // The metadata has no version, so the top-level one is used. It must stay the text
           // "2.0"; read as a number it could come out as 2.
           f.File("SKILL.md", SkillMd("name: a\ndescription: b\nversion: 2.0\nmetadata:\n  "
                                      "author: x\n"));
         },
         "a", "2.0", R"("./")"},
        {"PlainSkillWithBomAndCrlf",
         [](ResourceFolder& f) {
           // Both the byte order mark before the first fence and the carriage returns must be
           // ignored, or the fences would not be recognised and the name would end in a control
           // character.
           f.File("SKILL.md", "\xEF\xBB\xBF---\r\nname: crlf\r\ndescription: d\r\n---\r\nbody\r\n");
         },
         "crlf", "0.0.0", R"("./")"},
        {"Collection",
         [](ResourceFolder& f) {
           // The folders are written with b before a, but the result is sorted. Of the four
           // SKILL.md files two count: the one in a hidden folder is passed over although it is
           // loadable, and the one without front matter is no skill.
           f.File("b-skill/SKILL.md", Loadable("b-skill"))
               .File("a-skill/SKILL.md", Loadable("a-skill"))
               .File("a-skill/references/deep/notes.md", "n")
               .File("no-front-matter/SKILL.md", "# Just text\n")
               .File(".hidden/SKILL.md", Loadable("hidden"))
               .File("docs/README.md", "docs")
               .File("README.md", "# My skills\n");
         },
         "repo-name", "0.0.0", R"(["./a-skill","./b-skill"])", "2 个 skill: a-skill, b-skill"},
        {"NestedCollection",
         [](ResourceFolder& f) {
           // Once skills/ yields loadable skills, the search ends there and the loadable template/
           // beside it is left out.
           f.File("skills/xlsx/SKILL.md", Loadable("xlsx"))
               .File("skills/xlsx/scripts/recalc.py", "")
               .File("skills/docx/SKILL.md", Loadable("docx"))
               .File("skills/docx/ooxml/schemas/w.xsd", "")
               .File("template/SKILL.md", Loadable("template"));
         },
         "repo-name", "0.0.0", R"(["./skills/docx","./skills/xlsx"])"},
        {"SkillsFolderWithoutLoadableSkillsFallsBackOneLevel",
         [](ResourceFolder& f) {
           // A skills/ folder alone does not settle the search: its only skill has no front
           // matter, so the folders one level down are tried.
           f.File("skills/draft/SKILL.md", "no front matter").File("one/SKILL.md", Loadable("one"));
         },
         "repo-name", "0.0.0", R"(["./one"])"},
        // A title is no name the agents register; the folder's name is.
        {"TitledSkillGoesByItsFolder",
         [](ResourceFolder& f) {
           // The blank and the capitals make this no valid skill name, so the pack name given to
           // LoadManifest takes its place. The description is still taken from the front matter.
           f.File("SKILL.md", SkillMd("name: Hook Development\ndescription: Hooks.\n"));
         },
         "repo-name", "0.0.0", R"("./")", "Hooks."},
        {"RootSkillWinsOverCollection",
         [](ResourceFolder& f) {
           // The skill below is not listed as well: the root skill stands for the whole folder.
           f.File("SKILL.md", Loadable("root")).File("skills/sub/SKILL.md", Loadable("sub"));
         },
         "root", "0.0.0", R"("./")"},
        {"ManifestWins",
         [](ResourceFolder& f) {
           // Nothing is merged from the SKILL.md: name and version are those of the manifest, and
           // skills stays null because it names none.
           f.Manifest(ManifestJson("declared")).File("SKILL.md", Loadable("root"));
         },
         "declared", "1.0.0", "null"},
        {"Neither",
         [](ResourceFolder& f) { f.File("README.md", "# hello\n").File("src/main.py", ""); }, "",
         "", "", "", ".claude-plugin/plugin.json 不存在: <dir>/.claude-plugin/plugin.json"},
        {"RootSkillWithoutDescription",
         [](ResourceFolder& f) { f.File("SKILL.md", SkillMd("name: half\n")); }, "", "", "", "",
         ".claude-plugin/plugin.json 不存在: "},
        // Front matter that names a field but gives it no text is reported as
        // such, not as a missing manifest.
        {"RootSkillWithAListName",
         [](ResourceFolder& f) { f.File("SKILL.md", SkillMd("name: [a, b]\ndescription: d\n")); },
         "", "", "", "", "<dir>/SKILL.md 的 front matter 有误: name 是列表，应是一段文字"},
        {"CollectionOfFlawedSkillsNamesTheFirst",
         [](ResourceFolder& f) {
           // Both skills are flawed and b is written first, yet a is reported, so the choice
           // follows the sorted paths and not the order of creation.
           f.File("skills/b/SKILL.md", SkillMd("name:\n  k: v\ndescription: d\n"))
               .File("skills/a/SKILL.md", SkillMd("name: a\ndescription: ''\n"));
         },
         "", "", "", "", "<dir>/skills/a/SKILL.md 的 front matter 有误: description 为空"},
        {"FlawedSkillBesideALoadableOneIsSkipped",
         [](ResourceFolder& f) {
           // A flaw is an error only when no skill can be loaded; beside a loadable one it just
           // leaves the skill out.
           f.File("skills/ok/SKILL.md", Loadable("ok"))
               .File("skills/bad/SKILL.md", SkillMd("name: [x]\ndescription: d\n"));
         },
         "repo-name", "0.0.0", R"(["./skills/ok"])"},
        {"BadYamlAtRoot",
         [](ResourceFolder& f) {
           // The expected text stops before the line number, leaving open which line the parser
           // blames for the unclosed bracket.
           f.File("SKILL.md", SkillMd("name: broken\ndescription: [unclosed\n"));
         },
         "", "", "", "", "解析 <dir>/SKILL.md 第 "},
        {"BadYamlInCollection",
         [](ResourceFolder& f) {
           f.File("skills/ok/SKILL.md", Loadable("ok"))
               .File("skills/zz/SKILL.md", SkillMd("name: zz\ndescription: a: b: c\n"));
         },
         "", "", "", "", "解析 <dir>/skills/zz/SKILL.md 第 3 行的 YAML front matter 失败: "},
    }),
    [](const auto& info) { return info.param.name; });

TEST(LoadManifest, NeitherKeepsTheMissingManifestKindAndPackNameDefaultsToTheFolder) {
  ScratchDir tmp;
  ResourceFolder empty(tmp.path() / "empty");
  auto got = LoadManifest(empty.path(), "");
  ASSERT_FALSE(got);
  // The kind of the error is checked and not only its text, so callers can tell a folder that is
  // no resource from one that is broken.
  EXPECT_NE(got.error().As<MissingManifest>(), nullptr);

  ResourceFolder pack(tmp.path() / "my-pack");
  pack.File("one/SKILL.md", Loadable("one"));
  // With no pack name given, the last part of the folder's path is used.
  auto named = LoadManifest(pack.path(), "");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->Name, "my-pack");
}

// The length limit is tried at its edge: 64 characters pass and 65 do not. A trailing line feed is
// refused too, as is an empty name.
TEST(IsSkillName, LowerCaseLettersDigitsAndHyphens) {
  for (const std::string& name :
       std::vector<std::string>{"pdf", "hook-development", "a2a", std::string(64, 'x')})
    EXPECT_TRUE(IsSkillName(name)) << name;
  for (const std::string& name : std::vector<std::string>{
           "", "Hook Development", "PDF", "my_skill", "a.b", "a/b", "x\n", std::string(65, 'x')})
    EXPECT_FALSE(IsSkillName(name)) << name;
}

struct FrontMatterCase {
  std::string name, text;
  // Whether a block was found at all. An empty block counts as present; a text that does not start
  // with a fence does not.
  bool present;
  std::string want_name, want_description;
  std::string want_error{};  // the message's end after "<path> "
  // A flaw is no failure: parsing succeeds, the unusable field is left empty and this text tells
  // why.
  std::string want_flaw{};
};

std::string Nested(int depth) {
  return "---\nname: n\ndescription: d\nx: " + std::string(depth, '[') + std::string(depth, ']') +
         "\n---\n";
}

std::string Indented(int depth) {
  std::string text = "---\nname: n\ndescription: d\nmetadata:\n";
  for (int i = 1; i < depth; ++i) text += std::string(i, ' ') + "k:\n";
  return text + "---\n";
}

TEST(ParseSkillFrontMatter, ReadsTheBlockOrNamesTheLine) {
  const FrontMatterCase cases[] = {
      {"NoBlock", "# Title\n\nname: x\n", false, "", ""},
      {"EmptyBlock", "---\n---\nbody", true, "", ""},
      {"DotsEndTheBlock", "---\nname: n\ndescription: d\n...\nbody", true, "n", "d"},
      {"QuotedAndBlank", "---\nname: \"q: x\"\ndescription: '   '\n---\n", true, "q: x", "", "",
       "description 为空"},
      {"ListIsNoName", "---\nname: [a, b]\ndescription: d\n---\n", true, "", "d", "",
       "name 是列表，应是一段文字"},
      // A field that is there but gives no text says so (the first of the two).
      {"MappingDescription", "---\nname: n\ndescription:\n  a: b\n---\n", true, "n", "", "",
       "description 是映射，应是一段文字"},
      {"AliasOfAList", "---\nx: &l [a]\nname: *l\ndescription: d\n---\n", true, "", "d", "",
       "name 是列表，应是一段文字"},
      {"NullNameBlankDescription", "---\nname:\ndescription: ''\n---\n", true, "", "", "",
       "name 为空"},
      {"ControlInName", "---\nname: \"a\\e[2Jb\"\ndescription: d\n---\n", true, "", "d", "",
       "name 含控制字符"},
      {"LineFeedInName", "---\nname: \"a\\nb\"\ndescription: \"x\\ny\"\n---\n", true, "", "x\ny",
       "", "name 含控制字符"},
      // Nesting is bounded before the parser, whose time grows with its square.
      {"DeepestFlowNesting", Nested(kMaxFrontMatterDepth), true, "n", "d"},
      {"TooDeepFlowNesting", Nested(kMaxFrontMatterDepth + 1), true, "", "",
       "第 4 行的 YAML front matter 失败: 嵌套超过 64 层"},
      {"TooDeepFlowNestingInQuotesAndComments",
       "---\nname: n\ndescription: d # " + std::string(40, '[') + "\nx: '" + std::string(30, '{') +
           "'\n---\n",
       true, "", "", "第 4 行的 YAML front matter 失败: 嵌套超过 64 层"},
      {"DeepestBlockNesting", Indented(kMaxFrontMatterDepth - 1), true, "n", "d"},
      {"TooDeepBlockNesting", Indented(kMaxFrontMatterDepth + 1), true, "", "",
       "第 68 行的 YAML front matter 失败: 嵌套超过 64 层"},
      {"TooDeepCompactSequences",
       "---\nname: n\nl:\n" +
           [] {
             // Each "- " opens a list inside the previous one, so a single line nests 64 deep
             // without any indentation at its start. Here 64 is already refused, whereas 64 flow
             // brackets are accepted.
             std::string dashes;
             for (int i = 0; i < kMaxFrontMatterDepth; ++i) dashes += "- ";
             return dashes + "x\n";
           }() +
           "---\n",
       true, "", "", "第 4 行的 YAML front matter 失败: 嵌套超过 64 层"},
      {"FenceWithTrailingBlanks", "---  \nname: n\ndescription: d\n--- \n", true, "n", "d"},
      // What YAML forbids but editors let through reads as U+FFFD.
      {"Latin1AndControls", "---\nname: caf\xe9\ndescription: a\x0c b # \x01\n---\n", true,
       "caf\xEF\xBF\xBD", "a\xEF\xBF\xBD b"},
      {"Unclosed", "---\nname: n\ndescription: d\n", true, "", "",
       "第 1 行的 YAML front matter 失败: 开头的 --- 之后没有结束的 --- 行"},
      {"NotAMapping", "---\n- a\n- b\n---\n", true, "", "",
       "第 2 行的 YAML front matter 失败: front matter 应是 key: value 的映射"},
      {"MappingInAValueOnLineFour", "---\nname: n\ndescription: d\nkey: a: b\n---\n", true, "", "",
       "第 4 行的 YAML front matter 失败: "},
  };
  for (const FrontMatterCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is passed in directly; the path serves only to name the file in messages.
    auto got = ParseSkillFrontMatter(c.text, "/r/SKILL.md");
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with("解析 /r/SKILL.md " + c.want_error))
          << got.error().message();
      // A failed parse has no fields to compare, so the loop goes on with the next case.
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Present, c.present);
    EXPECT_EQ(got->Name, c.want_name);
    EXPECT_EQ(got->Description, c.want_description);
    // Compared even when empty, so a row without a flaw proves there is none. The empty block is
    // such a row: a field that is simply absent is not a flaw.
    EXPECT_EQ(got->Flaw, c.want_flaw);
  }
}

// Too large a block is refused before anything parses it, naming the file.
TEST(ParseSkillFrontMatter, RefusesABlockAboveTheSizeBound) {
  // 3 + 60 + 1 makes 64 bytes, the step in which the block grows.
  const std::string line = "k: " + std::string(60, 'v') + "\n";
  std::string within = "---\nname: n\ndescription: d\n";
  while (within.size() + line.size() < kMaxFrontMatterBytes) within += line;
  // The start takes 27 bytes and 511 lines fit, giving 32731; one more line makes 32795. The bound
  // of 32768 lies between the two, whether or not the 4 bytes of a fence are counted.
  std::string above = within + line;
  EXPECT_TRUE(ParseSkillFrontMatter(within + "---\n", "/r/SKILL.md"));
  auto refused = ParseSkillFrontMatter(above + "---\n", "/r/SKILL.md");
  ASSERT_FALSE(refused);
  // This message starts with the path and names no line, unlike the parse errors above, because
  // the refusal concerns the block as a whole.
  EXPECT_EQ(refused.error().message(),
            "/r/SKILL.md 的 YAML front matter 超过 32768 字节，不予解析");
}

}  // namespace
}  // namespace hivekit::marketplace
