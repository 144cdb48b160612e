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
using testsupport::ReadFile;
using testsupport::WriteFile;
using Args = std::vector<std::string>;

// Runs publish inside a package folder and checks the manifest it writes back, its messages and
// what reached the registry server. SetUp starts the server through the base class, then makes the
// package folder the current directory, because publish is given no path; TearDown goes back. A
// test fills that folder, runs the command and reads the result through Detail or RequestPaths.
// Where requests are counted, the log is cleared after Login and before the run, so that the
// login's own requests stay out.
class PublishTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so the failure has to be
    // asked for here before going on.
    if (HasFatalFailure()) return;
    pkg_ = home() / "pkg";
    fs::create_directories(pkg_);
    // Saved before the change below, since the current directory belongs to the whole test process
    // and later tests share it.
    old_cwd_ = fs::current_path();
    fs::current_path(pkg_);
  }
  void TearDown() override {
    std::error_code ec;
    // If SetUp stopped early, old_cwd_ is empty. The error_code overload then records the failure
    // instead of throwing, and the base TearDown still runs.
    fs::current_path(old_cwd_, ec);
    RegistryTest::TearDown();
  }

  // The resource's detail as alice sees it (camel-case keys).
  nlohmann::json Detail(const std::string& name) {
    httplib::Client cli(URL());
    httplib::Headers headers{{"Cookie", "SESSION=t-alice"}, {"Disable-Snake", "true"}};
    auto res = cli.Get("/api/skill/detail?name=" + name, headers);
    if (!res) return nullptr;
    // With exceptions turned off, a body that is not JSON becomes a discarded value, which is not
    // an object. No reply, a bad body and a missing "data" member therefore all come back as null.
    auto doc = nlohmann::json::parse(res->body, nullptr, false);
    return doc.is_object() ? doc["data"] : nullptr;
  }

  // The paths of the requests hivekit has sent, in order (the test's own
  // control requests left out).
  std::vector<std::string> RequestPaths() {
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

 private:
  fs::path pkg_, old_cwd_;
};

// Matches any part of the path and keeps order and repeats, so the size of the result is the
// number of such requests.
std::vector<std::string> Matching(const std::vector<std::string>& paths, std::string_view part) {
  std::vector<std::string> out;
  for (const auto& p : paths)
    if (p.find(part) != std::string::npos) out.push_back(p);
  return out;
}

TEST_F(PublishTest, PublishesWithManifestFixesAndNotesInOrder) {
  // The session opened here is alice's, and the author name filled in below is taken from it.
  Login();
  // No author and no category: both are filled in and appended, the members
  // the author wrote keep their order and text.
  WriteFile(pkg() / ".claude-plugin" / "plugin.json",
            "{\"name\": \"hello\", \"version\": \"1.2.0\", \"description\": \"says hello\",\n"
            " \"keywords\": [\"greeting\"]}\n");
  WriteFile(pkg() / "skills" / "hello" / "SKILL.md", "---\nname: hello\n---\nSay hello.\n");
  // The blank line and the spaces around the text must be gone from the published note.
  WriteFile(home() / "notes.txt", "\n  from the file  \n");

  // The file option stands between the two inline notes, yet the expected release notes are a, b,
  // then the file's text: inline notes come first, in their own order.
  auto r = RunR({"publish", "--release-note", "a", "--release-note-file",
                 (home() / "notes.txt").string(), "--release-note=b", "--json"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  // The whole of stdout has to parse, so the messages about filled-in fields must go to stderr,
  // where they are checked below.
  auto out = nlohmann::json::parse(r.Out);
  EXPECT_EQ(out, (nlohmann::json{{"name", "hello"}, {"version", "1.2.0"}, {"backend", "server"}}));

  // The two-line original comes back indented by two spaces, with author and then category after
  // the existing members.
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
  EXPECT_THAT(r.Err, HasSubstr("已用当前登录用户填充 author.name=alice"));
  EXPECT_THAT(r.Err, HasSubstr("category 未设置，已自动填充为 general"));

  auto detail = Detail("hello");
  ASSERT_TRUE(detail.is_object()) << detail;
  EXPECT_EQ(detail["latest"], "1.2.0");
  EXPECT_EQ(detail["entry"]["type"], "SKILL");
  EXPECT_EQ(detail["versions"][0]["releaseNotes"], (nlohmann::json{"a", "b", "from the file"}));
}

TEST_F(PublishTest, DryRunWritesFixesButSendsNothing) {
  Login();
  // The category check goes by exact case: "Coding" is replaced by general, not lowered to
  // "coding".
  testsupport::ResourceFolder(pkg())
      .Manifest(testsupport::ManifestJson("tool", "0.1.0", R"("category": "Coding")"))
      .McpJson();
  Control("DELETE", "/__control/requests");

  auto r = RunR({"publish", "--dry-run"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  // No --type is given; a package holding only an MCP file is reported as mcp.
  EXPECT_EQ(r.Out, "dry-run: 将向 server 发布 tool@0.1.0 (类型 mcp)\n");
  EXPECT_THAT(r.Err, HasSubstr("category=\"Coding\" 不在合法清单内，已替换为 general"));
  EXPECT_THAT(ReadFile(pkg() / ".claude-plugin" / "plugin.json"),
              HasSubstr("\"category\": \"general\""));
  EXPECT_THAT(RequestPaths(), ::testing::IsEmpty());
}

// Agents skip a SKILL.md whose front matter lacks name or description: publish
// says which files, in a dry run as in a real one, and publishes all the same.
TEST_F(PublishTest, WarnsAboutSkillsTheAgentsWouldNotLoad) {
  Login();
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
    EXPECT_THAT(r.Err, ::testing::Not(HasSubstr("skills/good/SKILL.md")));
  }
  EXPECT_EQ(Detail("kit")["latest"], "1.0.0");
}

// The project's own examples are what authors copy: publish finds nothing to
// fix or warn about in them.
TEST_F(PublishTest, ExamplesPassEveryLocalCheck) {
  const fs::path examples = fs::path(HIVEKIT_SOURCE_DIR) / "examples";
  for (const char* name : {"dev-essentials", "clock-mcp"}) {
    SCOPED_TRACE(name);
    // Empties the folder but keeps it, because it is the process's current directory. Without
    // this, files of the first example would be mixed into the second.
    for (const auto& entry : fs::directory_iterator(pkg())) fs::remove_all(entry.path());
    fs::copy(examples / name, pkg(), fs::copy_options::recursive);
    // Read before the run, so that the comparison at the end shows whether publish rewrote a
    // single byte.
    const std::string manifest = ReadFile(pkg() / ".claude-plugin" / "plugin.json");
    auto r = RunR({"publish", "--dry-run"});
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(ReadFile(pkg() / ".claude-plugin" / "plugin.json"), manifest);
  }
}

TEST_F(PublishTest, RefusesWithoutManifestOrWithBrokenPlugin) {
  // The folder is still empty here. This test never logs in, so both refusals are reached without
  // a session.
  auto none = RunR({"publish"});
  EXPECT_EQ(none.ExitCode, 1);
  EXPECT_THAT(none.Err, HasSubstr(".claude-plugin/plugin.json 不存在"));
  EXPECT_THAT(none.Err, HasSubstr("hivekit init <name>"));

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
  // Detail gives null for a name the server does not hold, so the refused package was not
  // registered.
  EXPECT_EQ(Detail("plug"), nullptr);
}

TEST_F(PublishTest, UploadsAPackageJustOverTheChunkSizeInParts) {
  Login();
  testsupport::ResourceFolder(pkg())
      .Manifest(testsupport::ManifestJson("big", "1.0.0", R"("category": "data")"))
      .Skill("big");
  // Random bytes do not compress, so the archive outgrows one 5 MiB part.
  std::string blob(5 * 1024 * 1024 + 4096, '\0');
  // The fixed seed gives the same bytes on each run; the cast keeps the low 8 bits of each number.
  std::mt19937 rng(7);
  for (char& c : blob) c = static_cast<char>(rng());
  // The unnamed stream is closed at the end of this statement, so the file is complete on disk
  // before publish packs it.
  std::ofstream(pkg() / "skills" / "big" / "data.bin", std::ios::binary) << blob;
  Control("DELETE", "/__control/requests");

  auto r = RunR({"publish"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(r.Out, "已发布到 server: big@1.0.0\n");
  auto paths = RequestPaths();
  EXPECT_EQ(Matching(paths, "/api/file/init_multipart").size(), 1u);
  // One signed URL per part: the data alone is 5,242,880 + 4,096 = 5,246,976 bytes, which fills
  // one 5 MiB part and leaves a small second one.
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
  // 5242880 is 5 * 1024 * 1024, so the archive served is larger than the first part alone.
  EXPECT_GT(zip->body.size(), 5242880u);
  EXPECT_EQ(zip->get_header_value("X-Integrity"), detail["versions"][0]["integrity"]);
}

}  // namespace
}  // namespace hivekit::e2e
