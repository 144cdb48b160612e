// `hivekit find` and `hivekit list --remote` against the local registry server.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/registry_fixture.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks searching and listing against a registry that holds one skill and one MCP server. SetUp
// builds both resource folders in the sandbox home, publishes them and logs in, so a test begins
// with a session and two resources whose names contain "pdf". The tests then run find or list
// --remote and check the text layout, the JSON data or the failure message.
class FindTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // A fatal assertion leaves only the function it is in, so a failed base SetUp returns here
    // normally and has to be checked for before publishing.
    if (HasFatalFailure()) return;
    testsupport::ResourceFolder(home() / "src" / "pdf-tools")
        .Manifest(testsupport::ManifestJson("pdf-tools", "1.2.0", R"("category": "docs")"))
        .Skill("pdf-tools");
    Publish(home() / "src" / "pdf-tools");
    testsupport::McpFolder(home() / "src" / "pdf-server", "pdf-server");
    Publish(home() / "src" / "pdf-server", "MCP");
    Login();
  }
};

// Built in a loop because "─" takes three bytes in UTF-8 and cannot be a char fill value: 50 of
// them make 150 bytes.
std::string Rule() {
  std::string rule;
  for (int i = 0; i < 50; ++i) rule += "─";
  return rule;
}

TEST_F(FindTest, HitsAreGroupedByKindAndTheDataIsTheServerList) {
  auto r = RunR({"find", "pdf"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("Skills (1)\n" + Rule() + "\n  docs\n    pdf-tools    v1.2.0  (tester)\n"),
            std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("\n\nMCP Servers (1)\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("\n\n共 2 个资源\n"), std::string::npos) << r.Out;

  // The filter is the lower-case "mcp", as in the reported type, although Publish was given "MCP".
  r = RunR({"find", "pdf", "--type", "mcp", "--json"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  json doc = json::parse(r.Out);
  ASSERT_EQ(doc["resources"].size(), 1u) << r.Out;
  EXPECT_EQ(doc["resources"][0]["name"], "pdf-server");
  EXPECT_EQ(doc["resources"][0]["type"], "mcp");
  EXPECT_EQ(doc["resources"][0]["source"], (json{{"source", "server"}}));

  r = RunR({"find", "nothing-like-it", "--json"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  // No hits is a success with an empty array, not an error or null.
  EXPECT_EQ(json::parse(r.Out), (json{{"resources", json::array()}}));
}

TEST_F(FindTest, ListRemoteShowsTheWholeRegistryByKind) {
  // The extra name does not filter: both groups are still expected below.
  auto r = RunR({"list", "--remote", "ignored-name"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("Skills (1)\n" + Rule() + "\n  pdf-tools    v1.2.0\n    test resource\n"),
            std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("\n\nMCP Servers (1)\n" + Rule() + "\n  pdf-server   v1.0.0\n"),
            std::string::npos)
      << r.Out;

  r = RunR({"list", "--remote", "--type", "skill", "--json"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  json doc = json::parse(r.Out);
  EXPECT_EQ(doc["cacheExpired"], false);
  ASSERT_EQ(doc["resources"].size(), 1u) << r.Out;
  EXPECT_EQ(doc["resources"][0]["name"], "pdf-tools");
}

// What a publisher wrote reaches the terminal with its controls shown, not
// obeyed; JSON output carries it unchanged.
TEST_F(FindTest, PublishersControlCharactersAreShownEscaped) {
  testsupport::ResourceFolder(home() / "src" / "esc-tool")
      .Manifest(R"({"name": "esc-tool", "version": "1.0.0",)"
                R"( "description": "red \u001b[31m\u001b]0;title\u0007 text",)"
                R"( "author": {"name": "tester"}})")
      .Skill("esc-tool");
  Publish(home() / "src" / "esc-tool");
  const std::vector<std::string> runs[] = {{"find", "esc"}, {"list", "--remote"}};
  for (const auto& args : runs) {
    auto r = RunR(args);
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    // The doubled backslashes make this look for the visible characters \x1b, and the next check
    // makes sure that no real escape byte is printed anywhere.
    EXPECT_NE(r.Out.find("red \\x1b[31m\\x1b]0;title\\x07 text"), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find('\x1b'), std::string::npos) << r.Out;
  }
  auto r = RunR({"find", "esc", "--json"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  // Here \x1b and \x07 are real bytes, so the parsed description must equal what was published.
  EXPECT_EQ(json::parse(r.Out)["resources"][0]["description"], "red \x1b[31m\x1b]0;title\x07 text");
}

TEST_F(FindTest, WithoutAnyCredentialTheSearchFailsWithTheReason) {
  // Undoes the Login from SetUp, so the search below has no credential to use.
  RunR({"logout"});
  auto r = RunR({"find", "pdf"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Err.find("未配置 MAV Token 或 Worker Token"), std::string::npos) << r.Err;
}

}  // namespace
}  // namespace hivekit::e2e
