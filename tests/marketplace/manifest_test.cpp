/*
 * Checks how a plugin manifest is found, decoded and judged. Tests of ReadPluginJson build a
 * resource folder in a scratch directory of their own, so they share no files. A manifest passes
 * through two stages, decoding into typed fields and then the rules, and the expected message
 * tells which stage refused it. ValidatePluginJsonRaw is given the text alone, which shows the
 * type rules that decoding would otherwise answer first. Messages are compared as text, so wording
 * and order of checks are both fixed here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>

#include "base/strings.hpp"
#include "logx/logx.hpp"
#include "marketplace/marketplace.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::marketplace {
namespace {

using testsupport::ManifestJson;
using testsupport::ResourceFolder;
using testsupport::ScratchDir;
namespace fs = std::filesystem;

// One row of the table: the text written as plugin.json and the outcome expected from it.
struct ManifestCase {
  // Becomes the end of the gtest name, so it has to be unique in the table and free of blanks and
  // punctuation.
  std::string name;
  std::string manifest;
  // Empty: the manifest is accepted. Otherwise the message after
  // "plugin.json 校验失败 <path>: ", or, starting with "parse", a decoding failure.
  std::string want;
};

class ReadPluginJsonTable : public ::testing::TestWithParam<ManifestCase> {};

// Takes one of three paths by c.want: accepted, refused by the decoder, or refused by a rule.
// NumericVersion, for instance, has the number 2 as version and must fail as "parse", before a
// rule sees it.
TEST_P(ReadPluginJsonTable, AcceptsOrNamesTheFirstBrokenRule) {
  const ManifestCase& c = GetParam();
  ScratchDir tmp;
  ResourceFolder folder(tmp.path() / "res");
  folder.Manifest(c.manifest);
  std::string path = (folder.path() / ".claude-plugin" / "plugin.json").string();

  auto got = ReadPluginJson(folder.path());
  if (c.want.empty()) {
    // Acceptance is all that is checked here; the values read are compared in the separate
    // ReadPluginJson tests.
    EXPECT_TRUE(got) << got.error().message();
  } else if (c.want == "parse") {
    ASSERT_FALSE(got);
    // Only the start is compared, since what follows the path is the decoder's own wording.
    EXPECT_TRUE(got.error().message().starts_with("parse " + path + ": ")) << got.error().message();
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "plugin.json 校验失败 " + path + ": " + c.want);
  }
}

// A fragment and not a whole object: each case puts it last and adds the closing brace itself.
const char* kAuthor = R"("author": {"name": "a"})";

// Absent, null and empty are told apart. A missing version passes but an empty one fails; a
// missing name is reported as a missing field, while a null name reads as an empty string and
// fails on its length. The author may be left out altogether, but once given, even as null, it
// needs a name, which may be empty.
INSTANTIATE_TEST_SUITE_P(
    Rules, ReadPluginJsonTable,
    ::testing::ValuesIn(std::vector<ManifestCase>{
        {"Minimal", ManifestJson("demo"), ""},
        {"EmptyDescriptionAndAuthorName",
         R"({"name": "d", "version": "1", "description": "", "author": {"name": ""}})", ""},
        {"NullDescription",
         std::string(R"({"name": "d", "version": "1", "description": null, )") + kAuthor + "}", ""},
        {"NameCheckedFirst", R"({"description": "x"})", "name: 必填字段缺失"},
        {"NullName",
         std::string(R"({"name": null, "version": "1", "description": "", )") + kAuthor + "}",
         "name: String must contain at least 1 character(s)"},
        {"EmptyVersion", ManifestJson("demo", ""),
         "version: String must contain at least 1 character(s)"},
        // Claude Code needs the name alone; the rest is checked where it is given.
        {"OnlyName", R"({"name": "d"})", ""},
        {"MissingDescription", std::string(R"({"name": "d", "version": "1", )") + kAuthor + "}",
         ""},
        {"MissingAuthor", R"({"name": "d", "version": "1", "description": ""})", ""},
        {"NumericVersion", R"({"name": "d", "version": 2})", "parse"},
        {"EmptyAuthor", R"({"name": "d", "version": "1", "description": "", "author": {}})",
         "author.name: 必填字段缺失"},
        {"NullAuthor", R"({"name": "d", "version": "1", "description": "", "author": null})",
         "author.name: 必填字段缺失"},
        // Wrong JSON types are the decoder's to report, before any rule runs.
        {"NumericName",
         std::string(R"({"name": 3, "version": "1", "description": "", )") + kAuthor + "}",
         "parse"},
        {"StringAuthor", R"({"name": "d", "version": "1", "description": "", "author": "a"})",
         "parse"},
        {"NumericSkills", ManifestJson("demo", "1.0.0", R"("skills": 3)"), "parse"},
        {"EmptyFile", "", "parse"},
        {"NotJson", "name: demo\n", "parse"},
    }),
    [](const auto& info) { return info.param.name; });

// The name given as the number 3 is a decoding failure in the table above; here the same text
// reaches the rules and gets a message naming the field and the type it needs. No file is
// involved, so the messages carry no path. A bare null is treated as an object without fields,
// hence the missing name. The control characters are JSON escapes in the raw text, so the check
// has to look at the decoded name.
TEST(ValidatePluginJsonRaw, TypeRulesOnTheRawObject) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {R"({"name": 3})", "name: 必须是 string"},
      {R"({"name": "d", "version": "1", "description": [], "author": {}})",
       "description: 必须是 string"},
      {R"({"name": "d", "version": "1", "description": "", "author": "a"})",
       "author: 必须是 object"},
      {R"({"name": "d", "version": "1", "description": "", "author": {"name": 3}})",
       "author.name: 必须是 string"},
      {"null", "name: 必填字段缺失"},
      // A name reaches folders and terminals: nothing in it may be obeyed there.
      {R"({"name": "a\u001b[2Jb", "version": "1"})", "name: 不能含控制字符"},
      {R"({"name": "a\nb", "version": "1"})", "name: 不能含控制字符"},
      {R"({"name": "a\u009bb", "version": "1"})", "name: 不能含控制字符"},
  };
  for (const auto& c : cases) {
    auto got = ValidatePluginJsonRaw(c.raw);
    // There is no error to read when a text is accepted, so the test has to stop here and not go
    // on to the comparison.
    ASSERT_FALSE(got) << c.raw;
    EXPECT_EQ(got.error().message(), c.want) << c.raw;
  }
  EXPECT_TRUE(ValidatePluginJsonRaw(ManifestJson("demo")));
  // Valid JSON that is neither an object nor null is refused as well.
  EXPECT_FALSE(ValidatePluginJsonRaw("[1]"));
}

TEST(ReadPluginJson, AManifestWithoutVersionIsVersionZero) {
  ScratchDir tmp;
  ResourceFolder folder(tmp.path() / "res");
  folder.Manifest(R"({"name": "code-review", "description": "Reviews."})");
  auto got = ReadPluginJson(folder.path());
  ASSERT_TRUE(got) << got.error().message();
  // The missing version is filled in, so later code gets a version text in any case; the missing
  // author stays an empty name.
  EXPECT_EQ(got->Version, "0.0.0");
  EXPECT_EQ(got->Author.Name, "");
}

TEST(ReadPluginJson, LooksOnlyUnderClaudePluginFolder) {
  ScratchDir tmp;
  ResourceFolder folder(tmp.path() / "res");
  // The manifest lies one level too high and a skill is there too, yet neither may be taken for
  // the manifest.
  folder.File("plugin.json", ManifestJson("demo")).Skill("demo");

  std::ostringstream log;
  logx::ScopedCapture capture(log, false);
  // Without this the debug lines looked for below would not be written at all.
  logx::SetVerbose(true);
  auto got = ReadPluginJson(folder.path());
  ASSERT_FALSE(got);
  std::string path = (folder.path() / ".claude-plugin" / "plugin.json").string();
  EXPECT_EQ(got.error().message(), ".claude-plugin/plugin.json 不存在: " + path);
  // What the folder holds instead is for debugging only.
  EXPECT_NE(
      log.str().find("readPluginJson ENOENT: dir=" + folder.path().string() + " actual contents=["),
      std::string::npos)
      << log.str();
  EXPECT_NE(log.str().find("\"plugin.json\""), std::string::npos) << log.str();

  // A folder that does not exist gives the same message as one without a manifest; only the debug
  // log tells that it could not be listed.
  auto missing = ReadPluginJson(tmp.path() / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with(".claude-plugin/plugin.json 不存在: "));
  EXPECT_NE(log.str().find("(无法读取目录)"), std::string::npos) << log.str();
}

TEST(ReadPluginJson, ReturnsRecordAndLogsComponentsWhenVerbose) {
  ScratchDir tmp;
  ResourceFolder folder(tmp.path() / "res");
  // The three component fields take three forms, a list, absent and an empty object, and the log
  // line must keep them apart as a list, null and {}.
  folder.Manifest(ManifestJson("demo", "2.1.0", R"("skills": ["./a", "./b"], "mcpServers": {})"));

  std::ostringstream log;
  logx::ScopedCapture capture(log, false);
  logx::SetVerbose(true);
  auto got = ReadPluginJson(folder.path());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Name, "demo");
  EXPECT_EQ(got->Version, "2.1.0");
  EXPECT_EQ(got->Skills.Strings(), (std::vector<std::string>{"./a", "./b"}));
  EXPECT_NE(log.str().find("readPluginJson OK: name=demo version=2.1.0 skills=[\"./a\", \"./b\"] "
                           "commands=null mcpServers={}"),
            std::string::npos)
      << log.str();
}

TEST(ReadPluginJson, ReadsOnlyRegularFilesThroughLinks) {
  ScratchDir tmp;
  ResourceFolder real(tmp.path() / "real");
  real.Manifest(ManifestJson("linked"));
  // If the pipe were not created, the link to it would lead nowhere and the case would test a
  // missing file instead.
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);

  ResourceFolder linked(tmp.path() / "linked");
  // The link itself is no obstacle: what counts is that it ends at a regular file.
  linked.Link(".claude-plugin/plugin.json", real.path() / ".claude-plugin" / "plugin.json");
  auto got = ReadPluginJson(linked.path());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Name, "linked");

  // A pipe would block the read forever; a folder is no manifest either.
  ResourceFolder pipe(tmp.path() / "pipe");
  pipe.Link(".claude-plugin/plugin.json", tmp.path() / "fifo");
  ResourceFolder folder(tmp.path() / "folder");
  folder.Dir(".claude-plugin/plugin.json");
  struct Case {
    fs::path dir;
    // The %s takes the manifest's path, so the full message names it twice: "read P: open P: not a
    // regular file" for a path P.
    std::string cause;
  } cases[] = {{pipe.path(), "open %s: not a regular file"},
               {folder.path(), "read %s: is a directory"}};
  for (const auto& c : cases) {
    std::string path = (c.dir / ".claude-plugin" / "plugin.json").string();
    auto failed = ReadPluginJson(c.dir);
    ASSERT_FALSE(failed) << path;
    EXPECT_EQ(failed.error().message(),
              "read " + path + ": " + Sprintf(c.cause.c_str(), path.c_str()));
  }
}

}  // namespace
}  // namespace hivekit::marketplace
