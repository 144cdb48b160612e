/*
 * Checks how MCP server entries are written to, removed from and read out of JSON config files.
 * The disk tests work in a ScratchDir of their own: they write a fixture or literal text, call the
 * function under test, then compare the raw bytes or the reparsed tree with what went in. Inject,
 * remove and read work on a user's settings file, where an absent file or server is an ordinary
 * result. ReadMcpJson works on a resource's own file and reports an absent one as an error.
 * ReplacePlaceholders is tested in memory, on a server as such a file would define it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mcp/mcp.hpp"
#include "support/agent_home.hpp"

namespace hivekit::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ReadFile;
using testsupport::ScratchDir;
using testsupport::WriteFile;

// Type stays empty here, so the entries expected below have no "type" member.
model::McpServerConfig Stdio(std::string command, std::vector<std::string> args = {}) {
  model::McpServerConfig c;
  c.Command = std::move(command);
  c.Args = std::move(args);
  return c;
}

TEST(McpJsonTest, InjectIntoMissingFileCreatesFolderAndOnlyTheServer) {
  ScratchDir tmp;
  fs::path file = tmp.path() / ".cursor" / "mcp.json";
  model::McpServerConfig server = Stdio("node", {"srv.js"});
  server.Env = {{"TOKEN", "a<b"}};
  ASSERT_TRUE(InjectMcpConfig(file, "demo", server));
  EXPECT_EQ(ReadFile(file), R"({
  "mcpServers": {
    "demo": {
      "command": "node",
      "args": [
        "srv.js"
      ],
      "env": {
        "TOKEN": "a\u003cb"
      }
    }
  }
}
)");
}

// ~/.claude.json is Claude Code's own state file: everything but the one entry
// must come back as it was, in value and in inner key order.
TEST(McpJsonTest, InjectAndRemoveKeepEveryOtherMember) {
  ScratchDir tmp;
  fs::path file = tmp.path() / ".claude.json";
  WriteFile(file, testsupport::kClaudeUserJson);
  // ordered_json keeps members in file order and compares them in that order, so the checks below
  // also fail when an inner object is merely reordered. Plain json sorts its keys and would hide
  // that.
  const ordered_json before = ordered_json::parse(testsupport::kClaudeUserJson);

  ASSERT_TRUE(InjectMcpConfig(file, "docs", Stdio("npx", {"-y", "docs-mcp"})));
  ordered_json after = ordered_json::parse(ReadFile(file));
  std::vector<std::string> keys;
  for (auto it = after.begin(); it != after.end(); ++it) keys.push_back(it.key());
  // Only the top level is sorted on writing; the objects inside keep their own order, as the next
  // loop checks.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  for (auto it = before.begin(); it != before.end(); ++it) {
    if (it.key() != "mcpServers") {
      EXPECT_EQ(after[it.key()], it.value()) << it.key();
    }
  }
  EXPECT_EQ(after["mcpServers"]["github"], before["mcpServers"]["github"]);
  // The inner pair of plain strings becomes a JSON array, while the outer list of key and value
  // pairs becomes an object.
  EXPECT_EQ(after["mcpServers"]["docs"],
            (ordered_json{{"command", "npx"}, {"args", {"-y", "docs-mcp"}}}));

  // The same name again replaces the definition; the neighbour stays.
  ASSERT_TRUE(InjectMcpConfig(file, "docs", Stdio("docs-server")));
  // The second definition has no args, so a merge with the first would leave the old "args" behind
  // and fail the next check.
  after = ordered_json::parse(ReadFile(file));
  EXPECT_EQ(after["mcpServers"]["docs"], (ordered_json{{"command", "docs-server"}}));
  EXPECT_EQ(after["mcpServers"]["github"], before["mcpServers"]["github"]);

  ASSERT_TRUE(RemoveMcpConfig(file, "docs"));
  ASSERT_TRUE(RemoveMcpConfig(file, "github"));
  after = ordered_json::parse(ReadFile(file));
  // With its last server gone, "mcpServers" stays as an empty object instead of being dropped.
  EXPECT_EQ(after["mcpServers"], ordered_json::object());
  EXPECT_EQ(after["projects"], before["projects"]);
}

// Numbers no double holds exactly, in members this program does not own, keep
// their text through an inject and a remove.
TEST(McpJsonTest, NumbersOfOtherMembersKeepTheirText) {
  ScratchDir tmp;
  fs::path file = tmp.path() / ".claude.json";
  // The first is 2^64, one above the largest unsigned 64-bit integer, and the second is one below
  // the smallest signed one. The third has more digits than a double keeps, and the last two would
  // turn into zero and infinity.
  for (std::string n : {"18446744073709551616", "-9223372036854775809",
                        "3.141592653589793238462643383279", "2.5e-400", "1E400"}) {
    SCOPED_TRACE(n);
    // The number sits at the top level, in an array inside a nested object, and in a neighbouring
    // server under a key other than the usual ones.
    WriteFile(file, "{\"big\": " + n + ", \"projects\": {\"/p\": {\"cost\": [" + n +
                        "]}}, \"mcpServers\": {\"other\": {\"command\": \"x\", \"timeout\": " + n +
                        "}}}");
    // The order matters: the remove works on the file the inject has just written, so the numbers
    // pass through two rewrites.
    for (bool inject : {true, false}) {
      Status st =
          inject ? InjectMcpConfig(file, "docs", Stdio("npx")) : RemoveMcpConfig(file, "docs");
      ASSERT_TRUE(st) << st.error().message();
      std::string text = ReadFile(file);
      // Matching from the key to the line end pins the whole number, so an added or lost digit
      // fails. The eight spaces below are the depth of projects, "/p", cost and the element, two
      // for each.
      EXPECT_THAT(text, HasSubstr("\"big\": " + n + ",\n")) << text;
      EXPECT_THAT(text, HasSubstr("\"cost\": [\n        " + n + "\n")) << text;
      EXPECT_THAT(text, HasSubstr("\"timeout\": " + n + "\n")) << text;
      EXPECT_EQ(text.find("\"docs\"") != std::string::npos, inject) << text;
    }
  }
}

TEST(McpJsonTest, RemovingAnAbsentServerWritesNothing) {
  ScratchDir tmp;
  fs::path file = tmp.path() / "settings.json";
  WriteFile(file, testsupport::kClaudeSettingsJson);
  // Equal bytes alone would not show a rewrite with the same content; the time stamp does.
  auto stamp = fs::last_write_time(file);
  ASSERT_TRUE(RemoveMcpConfig(file, "nope"));
  EXPECT_EQ(ReadFile(file), testsupport::kClaudeSettingsJson);
  EXPECT_EQ(fs::last_write_time(file), stamp);
  EXPECT_TRUE(RemoveMcpConfig(tmp.path() / "missing.json", "nope"));
  EXPECT_FALSE(fs::exists(tmp.path() / "missing.json"));
}

TEST(McpJsonTest, UndecodableFileIsLeftByteForByte) {
  struct Case {
    const char* text;
    const char* error;  // after "parse <path>"
  };
  const Case cases[] = {
      {"[1, 2]", ": expected an object, found a list"},
      {"true", ": expected an object, found a boolean"},
      {"{\"a\": 1,", ": "},
      {"{\"mcpServers\": [\"x\"], \"keep\": true}", " in "},  // "parse mcpServers in <path>"
  };
  ScratchDir tmp;
  fs::path file = tmp.path() / "mcp.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(file, c.text);
    // Both calls run while the list is built, before the loop body, so the byte check after the
    // loop covers the inject and the remove together.
    for (Status st : {InjectMcpConfig(file, "demo", Stdio("node")), RemoveMcpConfig(file, "x")}) {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), StartsWith("parse "));
      EXPECT_THAT(st.error().message(), HasSubstr(c.error));
    }
    EXPECT_FALSE(ReadMcpConfig(file, "x"));
    EXPECT_EQ(ReadFile(file), c.text);
  }
}

TEST(McpJsonTest, ReadFindsTheServerAndReportsAbsence) {
  ScratchDir tmp;
  fs::path file = tmp.path() / ".claude.json";
  WriteFile(file, testsupport::kClaudeUserJson);
  auto github = ReadMcpConfig(file, "github");
  // The result has two layers: the outer one fails when the file cannot be decoded, the inner one
  // is empty when the server is not there.
  ASSERT_TRUE(github && *github);
  EXPECT_EQ((*github)->Type, "http");
  EXPECT_EQ((*github)->Headers.at("Authorization"), "Bearer ${GITHUB_TOKEN}");
  // A project's own servers inside the file are not user-level servers.
  auto local = ReadMcpConfig(file, "local-db");
  ASSERT_TRUE(local);
  EXPECT_FALSE(*local);
  // A missing file counts as "no such server", not as an error.
  auto missing = ReadMcpConfig(tmp.path() / "none.json", "github");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST(McpJsonTest, ReadMcpJsonOfAResource) {
  ScratchDir tmp;
  fs::path file = tmp.path() / ".mcp.json";
  WriteFile(file, testsupport::McpJsonText("demo-server", "node"));
  auto servers = ReadMcpJson(file);
  ASSERT_TRUE(servers) << servers.error().message();
  ASSERT_EQ(servers->size(), 1u);
  // The placeholder comes back as written; filling it in is left to ReplacePlaceholders.
  EXPECT_EQ(servers->at("demo-server").Args,
            std::vector<std::string>{"${CLAUDE_PLUGIN_ROOT}/mcp/server.js"});

  // Servers listed at the top level, as Claude Code also reads the file; when
  // "mcpServers" holds servers, that form wins over the members beside it.
  struct Form {
    const char* text;
    std::vector<std::string> names;
  } forms[] = {
      {R"({"db": {"command": "db-mcp"}, "web": {"url": "http://127.0.0.1:9/mcp"}})", {"db", "web"}},
      {R"({"mcpServers": {"db": {"command": "db-mcp"}}, "web": {"url": "http://x"}})", {"db"}},
      {R"({"mcpServers": {}, "web": {"url": "http://x"}})", {}},
  };
  // In the third form "mcpServers" is empty but still an object, so it is taken as the list: no
  // servers, no error, and "web" is ignored.
  for (const Form& form : forms) {
    WriteFile(file, form.text);
    auto read = ReadMcpJson(file);
    ASSERT_TRUE(read) << form.text << ": " << read.error().message();
    std::vector<std::string> names;
    for (const auto& [name, server] : *read) names.push_back(name);
    EXPECT_EQ(names, form.names) << form.text;
  }

  // In the last text "db" alone would be a valid server, but the string beside it keeps the top
  // level from being read as a list of servers.
  for (const char* text : {"{}", "{\"mcpServers\": null}", "{\"mcpServers\": 3}",
                           "{\"db\": {\"command\": \"x\"}, \"$schema\": \"s\"}"}) {
    WriteFile(file, text);
    auto bad = ReadMcpJson(file);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().message(), ".mcp.json 缺少 mcpServers 字段: " + file.string());
  }
  WriteFile(file, "[true]");
  auto list = ReadMcpJson(file);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(),
            "parse " + file.string() + ": expected an object, found a list");
  auto missing = ReadMcpJson(tmp.path() / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("read " + (tmp.path() / "nope.json").string()));
}

// Both placeholders are filled with the same root, so "--data=${CLAUDE_PLUGIN_DATA}" becomes
// "--data=C:\x". Type is the one field set here that is copied unchanged.
TEST(McpJsonTest, ReplacePlaceholdersFillsEveryValueButNotKeys) {
  model::McpServerConfig in;
  in.Type = "${CLAUDE_PLUGIN_ROOT}";
  in.Command = "${CLAUDE_PLUGIN_ROOT}/bin/run";
  // Names match by exact case, so the lower-case one stays as text, and two placeholders in a row
  // are both replaced.
  in.Args = {"--data=${CLAUDE_PLUGIN_DATA}", "${claude_plugin_root}",
             "${CLAUDE_PLUGIN_ROOT}${CLAUDE_PLUGIN_ROOT}"};
  in.Env = {{"${CLAUDE_PLUGIN_ROOT}", "${CLAUDE_PLUGIN_DATA}/db"}};
  in.URL = "file://${CLAUDE_PLUGIN_ROOT}";
  in.Headers = {{"X-Root", "${CLAUDE_PLUGIN_ROOT}"}};
  model::McpServerConfig out = ReplacePlaceholders("C:\\x", in);
  EXPECT_EQ(out.Type, "${CLAUDE_PLUGIN_ROOT}");
  EXPECT_EQ(out.Command, "C:\\x/bin/run");
  EXPECT_EQ(out.Args,
            (std::vector<std::string>{"--data=C:\\x", "${claude_plugin_root}", "C:\\xC:\\x"}));
  EXPECT_EQ(out.Env, (std::map<std::string, std::string>{{"${CLAUDE_PLUGIN_ROOT}", "C:\\x/db"}}));
  EXPECT_EQ(out.URL, "file://C:\\x");
  EXPECT_EQ(out.Headers.at("X-Root"), "C:\\x");
  // The input is left as it was; the filled values are in the returned record.
  EXPECT_EQ(in.Command, "${CLAUDE_PLUGIN_ROOT}/bin/run");
}

}  // namespace
}  // namespace hivekit::mcp
