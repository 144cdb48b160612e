// publish against the project's registry server: the manifest fixes written
// back, the release notes, the dry run, and the upload in parts.
#include <gmock/gmock.h>

#include <fstream>
#include <random>

#include "e2e/registry_fixture.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::ManifestJson;
using testsupport::ReadFile;
using testsupport::ResourceFolder;
using testsupport::WriteFile;
using Args = std::vector<std::string>;

// Tests run hivekit inside pkg, an empty package folder, and then ask the registry server what
// arrived: Detail reads the stored resource and RequestPaths the traffic. SecondHome adds another
// home, where a published resource can be installed from the registry.
class PublishTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // A fatal failure in the base SetUp returns from that function only, so without this check the
    // setup would go on with a fixture that is not ready.
    if (HasFatalFailure()) return;
    pkg_ = home() / "pkg";
    fs::create_directories(pkg_);
    // The current folder belongs to the whole process, so it is remembered before the move and put
    // back in TearDown for the tests that follow.
    old_cwd_ = fs::current_path();
    fs::current_path(pkg_);
  }
  void TearDown() override {
    std::error_code ec;
    // TearDown also runs after SetUp has returned early, when old_cwd_ is still empty. With ec the
    // failed change is reported there instead of thrown, and the base TearDown still gets its
    // turn.
    fs::current_path(old_cwd_, ec);
    RegistryTest::TearDown();
  }

  // The resource's detail as alice sees it (camel-case keys).
  nlohmann::json Detail(const std::string& name) {
    // Null stands for no answer, for a body that is not a JSON object and for an object without
    // data. The name goes into the address as it is, so it has to be one that needs no escaping.
    httplib::Client cli(URL());
    httplib::Headers headers{{"Cookie", "SESSION=t-alice"}, {"Disable-Snake", "true"}};
    auto res = cli.Get("/api/skill/detail?name=" + name, headers);
    if (!res) return nullptr;
    // With exceptions turned off, a body that does not parse gives a discarded value, for which
    // is_object is false.
    auto doc = nlohmann::json::parse(res->body, nullptr, false);
    return doc.is_object() ? doc["data"] : nullptr;
  }

  // The paths of the requests hivekit has sent, in order (the test's own
  // control requests left out).
  std::vector<std::string> RequestPaths() {
    // Covers the time since the log was last cleared with a DELETE on the same control path. An
    // answer without a data array gives an empty list.
    std::vector<std::string> paths;
    auto log = Control("GET", "/__control/requests");
    if (log.is_object() && log["data"].is_array())
      for (const auto& r : log["data"]) {
        std::string path = r.value("path", "");
        if (!path.starts_with("/__control")) paths.push_back(path);
      }
    return paths;
  }

  const fs::path& pkg() const { return pkg_; }

  // A second machine: its own home with Claude Code and Gemini CLI, where
  // alice logs in too. Returns the environment that runs hivekit there.
  std::vector<std::string> SecondHome() {
    second_ = home() / "second";
    fs::create_directories(second_ / ".claude");
    fs::create_directories(second_ / ".gemini");
    std::vector<std::string> env{"HOME=" + second_.string()};
    // The login has to be made again because HOME now points to the new folder. A failure is
    // recorded but does not stop the function, so the environment is returned either way.
    auto login = RunR({"login"}, env);
    EXPECT_EQ(login.ExitCode, 0) << login.Err;
    return env;
  }
  // Empty until SecondHome has been called.
  const fs::path& second() const { return second_; }

 private:
  fs::path pkg_, old_cwd_, second_;
};

// Keeps order and repeats, so the size of the result counts requests: two calls to the same
// address give two entries.
std::vector<std::string> Matching(const std::vector<std::string>& paths, std::string_view part) {
  std::vector<std::string> out;
  for (const auto& p : paths)
    if (p.find(part) != std::string::npos) out.push_back(p);
  return out;
}

TEST_F(PublishTest, PublishesWithManifestFixesAndNotesInOrder) {
  // The login comes first because its user is what publish fills in as the missing author.
  Login();
  // No author and no category: both are filled in and appended, the members
  // the author wrote keep their order and text.
  WriteFile(pkg() / ".claude-plugin" / "plugin.json",
            "{\"name\": \"hello\", \"version\": \"1.2.0\", \"description\": \"says hello\",\n"
            " \"keywords\": [\"greeting\"]}\n");
  // This front matter has no description, which is worth a warning but does not stop the publish.
  WriteFile(pkg() / "skills" / "hello" / "SKILL.md", "---\nname: hello\n---\nSay hello.\n");
  // The blank lines and spaces around the text must be gone in the stored note.
  WriteFile(home() / "notes.txt", "\n  from the file  \n");

  auto r = RunR({"publish", "--release-note", "a", "--release-note-file",
                 (home() / "notes.txt").string(), "--release-note=b", "--json"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  auto out = nlohmann::json::parse(r.Out);
  EXPECT_EQ(out, (nlohmann::json{{"name", "hello"}, {"version", "1.2.0"}, {"backend", "server"}}));

  // The exact text also fixes the layout: a two-space indent, with the keywords array spread over
  // lines although it was written on one.
  EXPECT_EQ(ReadFile(pkg() / ".claude-plugin" / "plugin.json"),
            "{\n"
            "  \"name\": \"hello\",\n"
            "  \"version\": \"1.2.0\",\n"
            "  \"description\": \"says hello\",\n"
            "  \"keywords\": [\n"
            "    \"greeting\"\n"
            "  ],\n"
            "  \"author\": {\n"
            "    \"name\": \"alice\"\n"
            "  },\n"
            "  \"category\": \"general\"\n"
            "}\n");
  // The messages about the fixes go to standard error, which keeps the --json output above
  // parseable.
  EXPECT_THAT(r.Err, HasSubstr("已用当前登录用户填充 author.name=alice"));
  EXPECT_THAT(r.Err, HasSubstr("category 未设置，已自动填充为 general"));

  auto detail = Detail("hello");
  ASSERT_TRUE(detail.is_object()) << detail;
  EXPECT_EQ(detail["latest"], "1.2.0");
  EXPECT_EQ(detail["entry"]["type"], "SKILL");
  // Given as a, file, b on the command line and stored as a, b, file: the notes from
  // --release-note come first, in their own order, and the file's note follows them.
  EXPECT_EQ(detail["versions"][0]["releaseNotes"], (nlohmann::json{"a", "b", "from the file"}));
}

TEST_F(PublishTest, DryRunWritesFixesButSendsNothing) {
  Login();
  // "Coding" is refused only for its capital letter: other tests here publish with "coding" as it
  // stands. So the category is compared with case and replaced, not lowered.
  testsupport::ResourceFolder(pkg())
      .Manifest(testsupport::ManifestJson("tool", "0.1.0", R"("category": "Coding")"))
      .McpJson();
  // Clears the log so that only requests made by the dry run below are counted.
  Control("DELETE", "/__control/requests");

  auto r = RunR({"publish", "--dry-run"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(r.Out,
            "dry-run: 将向 server 发布 tool@0.1.0 (类型 mcp)\n"
            "将打包 3 个文件:\n"
            "  .claude-plugin/plugin.json\n"
            "  .mcp.json\n"
            "  mcp/server.js\n");
  EXPECT_THAT(r.Err, HasSubstr("category=\"Coding\" 不在合法清单内，已替换为 general"));
  // The dry run holds back the sending, not the fixes: the manifest on disk has the new category
  // afterwards.
  EXPECT_THAT(ReadFile(pkg() / ".claude-plugin" / "plugin.json"),
              HasSubstr("\"category\": \"general\""));
  EXPECT_THAT(RequestPaths(), ::testing::IsEmpty());
}

// Agents skip a SKILL.md whose front matter lacks name or description: publish
// says which files, in a dry run as in a real one, and publishes all the same.
TEST_F(PublishTest, WarnsAboutSkillsTheAgentsWouldNotLoad) {
  Login();
  // One good skill and three faulty ones: bare has no front matter, half has only a name, and
  // broken has a second colon in an unquoted value, which YAML does not accept.
  testsupport::ResourceFolder(pkg())
      .Manifest(testsupport::ManifestJson("kit", "1.0.0", R"("category": "coding")"))
      .Skill("good")
      .File("skills/bare/SKILL.md", "# Bare\n")
      .File("skills/half/SKILL.md", "---\nname: half\n---\n# Half\n")
      .File("skills/broken/SKILL.md", "---\nname: broken\ndescription: a: b\n---\n");
  const std::string kNotLoaded = " —— Agent 不会加载这个 Skill";
  for (const Args& args : {Args{"publish", "--dry-run"}, Args{"publish"}}) {
    auto r = RunR(args);
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_THAT(r.Err, HasSubstr("skills/bare/SKILL.md 的 front matter 缺少 name 和 description" +
                                 kNotLoaded));
    EXPECT_THAT(r.Err,
                HasSubstr("skills/half/SKILL.md 的 front matter 缺少 description" + kNotLoaded));
    EXPECT_THAT(r.Err, HasSubstr("解析 " + (pkg() / "skills/broken/SKILL.md").string() +
                                 " 第 3 行的 YAML front matter 失败: "));
    EXPECT_THAT(r.Err, ::testing::Not(HasSubstr("skills/good/SKILL.md 的")));
  }
  // The real run has stored the version in spite of the warnings.
  EXPECT_EQ(Detail("kit")["latest"], "1.0.0");
}

// The project's own examples are what authors copy: publish finds nothing to
// fix or warn about in them.
TEST_F(PublishTest, ExamplesPassEveryLocalCheck) {
  const fs::path examples = fs::path(HIVEKIT_SOURCE_DIR) / "examples";
  for (const char* name : {"dev-essentials", "clock-mcp"}) {
    SCOPED_TRACE(name);
    // Empties the folder instead of removing it, because pkg is the current folder of the test and
    // of the hivekit runs it starts.
    for (const auto& entry : fs::directory_iterator(pkg())) fs::remove_all(entry.path());
    // As pkg already exists, the example's contents are copied straight into it, so .claude-plugin
    // lies at its top where publish looks for it.
    fs::copy(examples / name, pkg(), fs::copy_options::recursive);
    const std::string manifest = ReadFile(pkg() / ".claude-plugin" / "plugin.json");
    auto r = RunR({"publish", "--dry-run"});
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    // Empty standard error means no fix and no warning. Nobody has logged in for this test, so the
    // examples have to be complete without a user to fill in the author.
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(ReadFile(pkg() / ".claude-plugin" / "plugin.json"), manifest);
  }
}

TEST_F(PublishTest, RefusesWithoutManifestOrWithBrokenPlugin) {
  // The package folder is still empty and nobody is logged in, so the missing manifest has to be
  // reported before a login is needed.
  auto none = RunR({"publish"});
  EXPECT_EQ(none.ExitCode, 1);
  EXPECT_THAT(none.Err, HasSubstr(".claude-plugin/plugin.json 不存在"));
  EXPECT_THAT(none.Err, HasSubstr("hivekit init <name>"));

  // The hooks file exists and is well placed; the fault is that the manifest declares it as well.
  testsupport::ResourceFolder(pkg())
      .Manifest(testsupport::ManifestJson("plug", "1.0.0",
                                          R"("category": "coding", "hooks": "./hooks/hooks.json")"))
      .Skill("a")
      .Agent("helper.md")
      .Hooks();
  auto bad = RunR({"publish", "--type", "plugin"});
  EXPECT_EQ(bad.ExitCode, 1);
  EXPECT_THAT(bad.Err, HasSubstr("Claude Plugin 校验失败:\n  - plugin.json 不得声明 hooks"));
  EXPECT_THAT(bad.Err, HasSubstr("请修正 .claude-plugin/plugin.json 后重新发布"));
  // Null here means that the server holds nothing under that name.
  EXPECT_EQ(Detail("plug"), nullptr);
}

// A refused publish changes nothing: not the manifest (fixes are written only
// once every check has passed), not the server.
TEST_F(PublishTest, ARefusalLeavesTheManifestByteForByteAndSendsNothing) {
  Login();
  // This manifest would also get an author and a new category if it passed. The missing
  // description refuses it, and those fixes must then not reach the file.
  const std::string no_author = R"({"name": "clock", "version": "1.0.0", "category": "x",
  "mcpServers": "./.mcp.json"})";
  const std::string with_author =
      R"({"name": "clock", "version": "1.0.0", "description": "d", "mcpServers": "./.mcp.json"})";
  // The script sits at the top of the package, outside the folders an MCP package keeps, so it
  // would be missing once installed.
  const std::string runs_server_py = R"({"mcpServers": {"clock": {"command": "python3",
      "args": ["${CLAUDE_PLUGIN_ROOT}/server.py"]}}})";
  // An empty suggestion makes its check below pass for any output, since every string contains the
  // empty one.
  struct Case {
    std::string label, manifest, mcp_json, error, suggestion;
  } cases[] = {
      {"no description", no_author, testsupport::McpJsonText("clock"),
       "必填字段校验失败:\n  - description 不能为空", ""},
      {"server outside the kept folders", with_author, runs_server_py,
       "以下被引用的路径不在发布包中，安装后无法运行:\n"
       "  - server.py: .mcp.json 的 server \"clock\"（不会被打进发布包）",
       "请把 MCP server 及其文件移到 mcp/ 下"},
      {"server without a command", with_author,
       R"({"mcpServers": {"clock": {"type": "stdio", "args": []}}})",
       "MCP server \"clock\" 既没有 command 也没有 url", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& entry : fs::directory_iterator(pkg())) fs::remove_all(entry.path());
    // server.py exists in each case, so the refusal of the second one is about where the file lies
    // and not about its absence.
    ResourceFolder(pkg()).Manifest(c.manifest).McpJson(c.mcp_json).File("server.py", "print()\n");
    Control("DELETE", "/__control/requests");
    for (const Args& args : {Args{"publish", "--dry-run"}, Args{"publish"}}) {
      auto r = RunR(args);
      EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
      EXPECT_THAT(r.Err, HasSubstr(c.error));
      EXPECT_THAT(r.Err, HasSubstr(c.suggestion));
      // This word appears in the messages about filled-in fields, so a refused run must not
      // announce a fix that it did not write.
      EXPECT_THAT(r.Err, ::testing::Not(HasSubstr("填充")));
      EXPECT_EQ(ReadFile(pkg() / ".claude-plugin" / "plugin.json"), c.manifest);
    }
    // Checked after both runs, so neither the dry run nor the real one has sent a request, not
    // even one that only reads.
    EXPECT_THAT(RequestPaths(), ::testing::IsEmpty());
  }
}

// A plugin's archive is the whole plugin: its code in folders of its own
// naming and the execute bits its hooks need, so that the hook runs where
// the plugin is installed from the registry. What must stay home does.
TEST_F(PublishTest, APluginArrivesWholeAndItsHookRuns) {
  Login();
  // start.sh loads ../core/greet.sh, so the hook works only if core/ arrives too, at the same
  // place relative to hooks/.
  ResourceFolder(pkg())
      .Manifest(ManifestJson("hookify", "1.0.0", R"("category": "coding")"))
      .File("hooks/hooks.json", R"({"hooks": {"SessionStart": [{"hooks": [
          {"type": "command", "command": "${CLAUDE_PLUGIN_ROOT}/hooks/start.sh"}]}]}})")
      .File("hooks/start.sh", "#!/bin/sh\n. \"$(dirname \"$0\")/../core/greet.sh\"\ngreet\n")
      .File("core/greet.sh", "greet() { echo \"hello from core\"; }\n")
      .File(".env", "TOKEN=secret\n")
      .File("core/node_modules/dep/index.js");
  // The bit is set by hand here and has to survive the archive, the registry and the installation
  // for the last step to work.
  fs::permissions(pkg() / "hooks" / "start.sh", fs::perms(0755));

  auto dry = RunR({"publish", "--dry-run"});
  ASSERT_EQ(dry.ExitCode, 0) << dry.Out << dry.Err;
  // Four files: .env and core/node_modules are left out already in the listing, before anything is
  // sent.
  EXPECT_EQ(dry.Out,
            "dry-run: 将向 server 发布 hookify@1.0.0 (类型 plugin)\n"
            "将打包 4 个文件:\n"
            "  .claude-plugin/plugin.json\n"
            "  core/greet.sh\n"
            "  hooks/hooks.json\n"
            "  hooks/start.sh\n");
  auto published = RunR({"publish"});
  ASSERT_EQ(published.ExitCode, 0) << published.Out << published.Err;

  auto env = SecondHome();
  auto added = RunR({"add", "hookify", "-a", "claude-code"}, env);
  ASSERT_EQ(added.ExitCode, 0) << added.Out << added.Err;
  const fs::path installed =
      second() / ".hivekit" / "claude-marketplace" / "plugins" / "hookify" / "1.0.0";
  // The script is started directly and not through sh, so it fails if its execute bit was lost on
  // the way. PATH is given because the script calls dirname.
  auto hook =
      testing::RunProcess((installed / "hooks" / "start.sh").string(), {}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(hook.ExitCode, 0) << hook.Err;
  EXPECT_EQ(hook.Out, "hello from core\n");
  // Looks at the installed copy as well, since the listing of the dry run says nothing about what
  // a real publish packs.
  EXPECT_FALSE(fs::exists(installed / ".env"));
  EXPECT_FALSE(fs::exists(installed / "core" / "node_modules"));
}

// A folder that holds only a skill in the open format publishes in one step,
// its manifest made from the front matter and the login, and arrives as any
// other resource does.
TEST_F(PublishTest, AFolderWithOnlyASkillPublishesAsItIs) {
  Login();
  const std::string skill = "---\nname: pdf-tools\ndescription: Fill PDF forms\n---\n# PDF\n";
  // The agents/ folder beside SKILL.md must not make this a plugin; the server's type is expected
  // to be SKILL below.
  ResourceFolder(pkg())
      .File("SKILL.md", skill)
      .File("scripts/fill.sh", "#!/bin/sh\necho filled\n")
      .File("agents/reviewer.md", "Review the filled form.\n")
      .File(".git/HEAD", "ref: refs/heads/main\n");
  fs::permissions(pkg() / "scripts" / "fill.sh", fs::perms(0755));

  // The front matter gives a name and a description but no version, and publish asks for one
  // instead of choosing it.
  auto unversioned = RunR({"publish"});
  EXPECT_EQ(unversioned.ExitCode, 1);
  EXPECT_THAT(unversioned.Err, HasSubstr("SKILL.md 没有版本号"));
  EXPECT_THAT(unversioned.Err, HasSubstr("--set-version <版本>"));

  // The same folder passes once the version comes from the command line.
  auto r = RunR({"publish", "--set-version", "1.2.0", "--json"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(nlohmann::json::parse(r.Out),
            (nlohmann::json{{"name", "pdf-tools"}, {"version", "1.2.0"}, {"backend", "server"}}));
  EXPECT_FALSE(fs::exists(pkg() / ".claude-plugin"));  // the folder stays as it was
  auto detail = Detail("pdf-tools");
  ASSERT_TRUE(detail.is_object());
  EXPECT_EQ(detail["entry"]["type"], "SKILL");
  EXPECT_EQ(detail["entry"]["description"], "Fill PDF forms");

  auto env = SecondHome();
  auto added = RunR({"add", "pdf-tools", "-a", "gemini-cli"}, env);
  ASSERT_EQ(added.ExitCode, 0) << added.Out << added.Err;
  const fs::path installed = second() / ".gemini" / "skills" / "pdf-tools";
  // Compared with the original text, so the version given on the command line was not written into
  // the SKILL.md that was shipped.
  EXPECT_EQ(ReadFile(installed / "SKILL.md"), skill);
  EXPECT_EQ(ReadFile(installed / "agents" / "reviewer.md"), "Review the filled form.\n");
  // Masks out the owner's execute bit; a result other than none means that it survived the
  // archive.
  EXPECT_NE(fs::status(installed / "scripts" / "fill.sh").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  EXPECT_FALSE(fs::exists(installed / ".git"));
}

TEST_F(PublishTest, UploadsAPackageJustOverTheChunkSizeInParts) {
  Login();
  testsupport::ResourceFolder(pkg())
      .Manifest(testsupport::ManifestJson("big", "1.0.0", R"("category": "data")"))
      .Skill("big");
  // Random bytes do not compress, so the archive outgrows one 5 MiB part.
  std::string blob(5 * 1024 * 1024 + 4096, '\0');
  // The fixed seed gives the same bytes in each run, so the size of the archive does not vary.
  std::mt19937 rng(7);
  for (char& c : blob) c = static_cast<char>(rng());
  // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
  // before publish reads it.
  std::ofstream(pkg() / "skills" / "big" / "data.bin", std::ios::binary) << blob;
  Control("DELETE", "/__control/requests");

  auto r = RunR({"publish"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(r.Out, "已发布到 server: big@1.0.0\n");
  auto paths = RequestPaths();
  EXPECT_EQ(Matching(paths, "/api/file/init_multipart").size(), 1u);
  // The blob has 5 * 1024 * 1024 + 4096 = 5246976 bytes, 4096 more than one part holds. That makes
  // two parts, each with its own signed address, between one start and one completion.
  EXPECT_EQ(Matching(paths, "/api/file/sign_url").size(), 2u);
  EXPECT_EQ(Matching(paths, "/api/file/complete_multipart").size(), 1u);
  EXPECT_EQ(Matching(paths, "/api/skill/publish").size(), 1u);

  // The server put the parts back together into the archive it serves.
  auto detail = Detail("big");
  ASSERT_TRUE(detail.is_object());
  httplib::Client cli(URL());
  auto zip = cli.Get("/api/skill/download?name=big&version=1.0.0",
                     httplib::Headers{{"Cookie", "SESSION=t-alice"}});
  ASSERT_TRUE(zip);
  // 5242880 is 5 MiB, the size of one part. A smaller archive would mean that the data had been
  // compressed and the upload had not needed two parts.
  EXPECT_GT(zip->body.size(), 5242880u);
  // The integrity sent with the download has to match the one recorded for the version.
  EXPECT_EQ(zip->get_header_value("X-Integrity"), detail["versions"][0]["integrity"]);
}

}  // namespace
}  // namespace hivekit::e2e
