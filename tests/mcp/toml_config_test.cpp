/*
 * Checks how MCP servers are written to, removed from and read out of Codex's TOML config. Tests
 * inject a server, then parse the file again with toml++ or read it back with ReadTomlMcpServer,
 * so both the keys on disk and the round trip are covered. An edit in place keeps the user's text
 * and makes no backup, while a whole rewrite saves the old text first. Input that cannot be
 * decoded, or output that would not parse, has to leave the file as it was. CodexFileTest starts
 * from a seeded config; the other tests begin with an empty folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <set>

#include "mcp/mcp.hpp"
#include "support/agent_home.hpp"

namespace hivekit::mcp {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::kCodexConfigToml;
using testsupport::ReadFile;
using testsupport::ScratchDir;
using testsupport::WriteFile;

// Comparing whole sets makes an unexpected key fail just as a missing one does, whatever the order
// in the file.
std::set<std::string> Keys(const toml::table& t) {
  std::set<std::string> keys;
  for (const auto& [k, v] : t) keys.insert(std::string(k.str()));
  return keys;
}

// The order is type, command, url, and all three are strings, so a swapped pair still compiles.
// OAuth is left empty; a test that needs it sets it afterwards.
model::McpServerConfig Def(std::string type, std::string command, std::string url,
                           std::vector<std::string> args = {},
                           std::map<std::string, std::string> env = {},
                           std::map<std::string, std::string> headers = {}) {
  model::McpServerConfig c;
  c.Type = std::move(type);
  c.Command = std::move(command);
  c.URL = std::move(url);
  c.Args = std::move(args);
  c.Env = std::move(env);
  c.Headers = std::move(headers);
  return c;
}

// Turns the parser's exception into an empty result, so that a test can fail with the offending
// text in its message instead of ending on a throw.
std::optional<toml::table> Parse(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// The entry must exist and be a table, because the pointer from as_table() is dereferenced
// unchecked. The reference points into `doc`, which has to outlive it.
const toml::table& Server(const toml::table& doc, std::string_view name) {
  return *doc["mcp_servers"][name].as_table();
}

// Injects `server` as "s" into a fresh file and returns the entry as Codex reads it.
toml::table WrittenEntry(const model::McpServerConfig& server) {
  ScratchDir tmp;
  fs::path file = tmp.path() / "config.toml";
  Status st = InjectTomlMcpServer(file, "s", server);
  // ASSERT_TRUE cannot be used here: it returns without a value, and this function returns a
  // table.
  EXPECT_TRUE(st) << st.error().message();
  // The parsed document is a temporary, but returning by value copies the entry out before it is
  // destroyed.
  return Server(toml::parse(ReadFile(file)), "s");
}

// Gives each test its own folder holding a fresh copy of the sample config, so no edit or backup
// carries over from one test to the next.
class CodexFileTest : public ::testing::Test {
 protected:
  CodexFileTest() : file_(tmp_.path() / ".codex" / "config.toml") {
    WriteFile(file_, kCodexConfigToml);
  }
  // The suffix is appended to the full name, giving config.toml.hivekit.bak beside the config.
  fs::path Backup() const { return file_.string() + ".hivekit.bak"; }

  // Must stay declared before file_: members are initialised in declaration order, and file_ is
  // built from this folder's path.
  ScratchDir tmp_;
  fs::path file_;
};

TEST_F(CodexFileTest, InjectKeepsTheRestAndRewritesOnlyWithABackup) {
  model::McpServerConfig docs;
  docs.Type = "stdio";
  docs.Command = "npx";
  docs.Args = {"-y", "docs-mcp"};
  docs.Env = {{"DOCS_TOKEN", "t0k3n"}};

  // Edited in place: nothing is lost, so nothing is backed up or announced.
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(InjectTomlMcpServer(file_, "docs", docs));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(Backup()));

  std::string text = ReadFile(file_);
  // The new entry comes after the old text, which is kept byte for byte, comments and layout
  // included.
  EXPECT_THAT(text, StartsWith(kCodexConfigToml));
  toml::table doc = toml::parse(text);
  toml::table original = toml::parse(kCodexConfigToml);
  for (const char* key :
       {"model", "model_reasoning_effort", "approval_policy", "sandbox_mode", "projects"})
    EXPECT_EQ(doc[key], original[key]) << key;
  // Codex's own servers, with keys this program does not know, are untouched.
  EXPECT_EQ(Server(doc, "context7"), Server(original, "context7"));
  EXPECT_EQ(Server(doc, "figma"), Server(original, "figma"));
  // Type was "stdio" on the way in, yet no "type" key is written.
  EXPECT_EQ(Keys(Server(doc, "docs")), (std::set<std::string>{"command", "args", "env"}));

  auto back = ReadTomlMcpServer(file_, "docs");
  ASSERT_TRUE(back && *back);
  docs.Type.clear();  // Codex has no transport type key; it is not written
  EXPECT_EQ(**back, docs);

  // A file holding all its servers in one value is rewritten whole: its text is
  // backed up once, never overwritten, and a commented one is announced on
  // every inject.
  const std::string one_value = "# edited by hand\nmcp_servers = { a = { command = \"x\" } }\n";
  // TOML does not let a later [mcp_servers.docs] header extend an inline table, so here a new
  // entry cannot simply be appended.
  WriteFile(file_, one_value);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(InjectTomlMcpServer(file_, "docs", docs));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            file_.string() + " 含注释,MCP 注入将重写文件,注释可能丢失(已备份到 " +
                Backup().string() + ")\n");
  EXPECT_EQ(ReadFile(Backup()), one_value);
  // The mode must be exactly 0600, since the backup repeats whatever tokens the config holds. The
  // mask drops the special bits outside the owner, group and other permissions.
  EXPECT_EQ(fs::status(Backup()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(ReadFile(file_), ::testing::Not(HasSubstr("#")));

  // This text differs from the first by one line, so a backup still equal to one_value shows that
  // the second rewrite did not replace it.
  WriteFile(file_, "# again\n" + one_value);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(InjectTomlMcpServer(file_, "docs", docs));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("含注释"));
  EXPECT_EQ(ReadFile(Backup()), one_value);
}

// Codex refuses a capitalised transport key, `command` next to `url`, and stdio keys
// on a remote server (and the reverse); it ignores `type`. Each server is written
// with its transport's own lower-case keys and nothing empty.
TEST(CodexFormTest, WritesOnlyTheTransportsOwnLowerCaseKeys) {
  struct Case {
    const char* what;
    model::McpServerConfig server;
    std::set<std::string> keys;
  };
  // Fields of the other transport are dropped without an error: the second case loses its header,
  // and the "sse" case loses its command and args. When both command and url are set, the type
  // decides, and an empty type means the command wins.
  const Case cases[] = {
      {"bare command", Def("stdio", "srv", ""), {"command"}},
      {"command with args and env",
       Def("", "npx", "", {"-y", "x"}, {{"K", "v"}}, {{"H", "x"}}),
       {"command", "args", "env"}},
      {"remote with headers",
       Def("http", "", "https://mcp.example.com/mcp", {}, {}, {{"Authorization", "Bearer x"}}),
       {"url", "http_headers"}},
      {"remote type wins over a command", Def("sse", "npx", "https://h/sse", {"x"}), {"url"}},
      {"command wins without a remote type", Def("", "npx", "https://h"), {"command"}},
  };
  for (const Case& c : cases) {
    toml::table entry = WrittenEntry(c.server);
    EXPECT_EQ(Keys(entry), c.keys) << c.what;
  }
  // Index 2 is the "remote with headers" case, so reordering the table above would break this
  // part. Adding OAuth must leave the written keys as they were.
  model::McpServerConfig with_oauth = cases[2].server;
  with_oauth.OAuth = {{"clientId", "abc"}};
  toml::table remote = WrittenEntry(with_oauth);
  EXPECT_EQ(Keys(remote), (std::set<std::string>{"url", "http_headers"}));
  EXPECT_EQ(remote["http_headers"]["Authorization"].value_or(std::string()), "Bearer x");
}

// Codex sends http_headers as written, "${VAR}" and all; a header taken from
// the environment goes to env_http_headers, and a bearer token from the
// environment to bearer_token_env_var. Each reads back as it was given.
TEST_F(CodexFileTest, HeadersFromTheEnvironmentUseCodexsOwnKeys) {
  // A header moves to an environment key only when its whole value is one variable, or "Bearer "
  // and one variable for Authorization. An empty default, as in "${CONTEXT7_API_KEY:-}", still
  // counts as a plain variable. A real default ("${A:-b}") or text around the variable
  // ("id-${USER}") does not.
  model::McpServerConfig server = Def("http", "", "https://mcp.context7.com/mcp", {}, {},
                                      {{"X-Api-Key", "${CONTEXT7_API_KEY:-}"},
                                       {"X-Region", "${REGION}"},
                                       {"Authorization", "Bearer ${GITHUB_PERSONAL_ACCESS_TOKEN}"},
                                       {"X-Toolsets", "repos,issues"},
                                       {"X-Mixed", "id-${USER}"},
                                       {"X-Default", "${A:-b}"}});
  toml::table entry = WrittenEntry(server);
  EXPECT_EQ(Keys(entry), (std::set<std::string>{"url", "http_headers", "env_http_headers",
                                                "bearer_token_env_var"}));
  EXPECT_EQ(entry["bearer_token_env_var"].value_or(std::string()), "GITHUB_PERSONAL_ACCESS_TOKEN");
  EXPECT_EQ(Keys(*entry["env_http_headers"].as_table()),
            (std::set<std::string>{"X-Api-Key", "X-Region"}));
  // The value is the bare variable name, without "${", ":-" or "}".
  EXPECT_EQ(entry["env_http_headers"]["X-Api-Key"].value_or(std::string()), "CONTEXT7_API_KEY");
  // What Codex has no form for stays text.
  EXPECT_EQ(Keys(*entry["http_headers"].as_table()),
            (std::set<std::string>{"X-Toolsets", "X-Mixed", "X-Default"}));

  // The sample config already has a context7 server, so this replaces a definition. Comparing the
  // whole header map below also shows that no old header survives.
  ASSERT_TRUE(InjectTomlMcpServer(file_, "context7", server));
  auto back = ReadTomlMcpServer(file_, "context7");
  ASSERT_TRUE(back && *back);
  std::map<std::string, std::string> want = server.Headers;
  // The one header that does not come back letter for letter: the empty default has no place in
  // env_http_headers and is lost.
  want["X-Api-Key"] = "${CONTEXT7_API_KEY}";
  EXPECT_EQ((*back)->Headers, want);
}

// Env alone does not make a server: with neither a command nor a url there is no transport to
// write. The error quotes the server's name.
TEST_F(CodexFileTest, ServerWithoutCommandOrUrlIsRefusedAndNothingIsTouched) {
  Status st = InjectTomlMcpServer(file_, "broken", Def("stdio", "", "", {}, {{"K", "v"}}));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("\"broken\""));
  EXPECT_EQ(ReadFile(file_), kCodexConfigToml);
  EXPECT_FALSE(fs::exists(Backup()));
}

// Reading is more lenient than writing: capitalised keys are accepted, and so are Type, Headers
// and OAuth, which the writer does not put out under those names.
TEST(CodexReadTest, KeysInAnyCaseReadBack) {
  ScratchDir tmp;
  fs::path file = tmp.path() / "config.toml";
  WriteFile(file, R"([mcp_servers.old]
Type = 'stdio'
Command = 'node'
Args = ['a.js']
URL = ''

[mcp_servers.old.Env]
A = '1'

[mcp_servers.old.Headers]
X = 'y'

[mcp_servers.old.OAuth]
scopes = ['read']
)");
  auto old = ReadTomlMcpServer(file, "old");
  // error() may be asked for only when the outer result failed; if just the inner one is empty,
  // the message stays blank.
  ASSERT_TRUE(old && *old) << (old ? "" : old.error().message());
  EXPECT_EQ((*old)->Type, "stdio");
  EXPECT_EQ((*old)->Command, "node");
  EXPECT_EQ((*old)->Args, std::vector<std::string>{"a.js"});
  EXPECT_EQ((*old)->Env.at("A"), "1");
  EXPECT_EQ((*old)->Headers.at("X"), "y");
  // The TOML array arrives as a JSON array, because OAuth values are held as JSON.
  EXPECT_EQ((*old)->OAuth.at("scopes"), nlohmann::json::array({"read"}));

  WriteFile(file, kCodexConfigToml);
  auto figma = ReadTomlMcpServer(file, "figma");
  ASSERT_TRUE(figma && *figma);
  EXPECT_EQ((*figma)->Headers.at("X-Figma-Region"), "us-east-1");
  auto none = ReadTomlMcpServer(tmp.path() / "missing.toml", "figma");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Removing an absent server must not even rewrite the file, hence the time stamp. Once the last
// server is gone the mcp_servers table goes too, whereas the JSON side keeps an empty object.
TEST_F(CodexFileTest, RemoveDropsTheEntryAndAnEmptyTable) {
  auto stamp = fs::last_write_time(file_);
  ASSERT_TRUE(RemoveTomlMcpServer(file_, "absent"));
  EXPECT_EQ(ReadFile(file_), kCodexConfigToml);
  EXPECT_EQ(fs::last_write_time(file_), stamp);

  ASSERT_TRUE(RemoveTomlMcpServer(file_, "context7"));
  toml::table doc = toml::parse(ReadFile(file_));
  EXPECT_FALSE(doc["mcp_servers"]["context7"]);
  EXPECT_TRUE(doc["mcp_servers"]["figma"]);
  ASSERT_TRUE(RemoveTomlMcpServer(file_, "figma"));
  doc = toml::parse(ReadFile(file_));
  EXPECT_FALSE(doc.contains("mcp_servers"));
  EXPECT_EQ(doc["model"].value_or(std::string()), "gpt-5-codex");
  // Both removals were edits in place, so no backup was needed.
  EXPECT_FALSE(fs::exists(Backup()));
}

// A key or string that no bare key or single-quoted literal can hold (a quote, a
// line break, a dot) is written quoted with escapes; the file reads back whole.
TEST(CodexTextTest, KeysAndStringsNeedingQuotesRoundTrip) {
  // An empty `before` means that no file exists when the server is injected.
  struct Case {
    const char* what;
    std::string before;  // the user's file
    std::string name;
    model::McpServerConfig server;
  };
  // The multi-line string holds a line break and an apostrophe, so an edit that treats each line
  // or quote on its own would misread it.
  const std::string user = "model = \"gpt-5\"\nnotes = \"\"\"first line\nit's the second\"\"\"\n";
  // A bare a.b in a header would mean table b inside table a, so that name has to be quoted to
  // stay one key. The apostrophe in "a'b" rules out a single-quoted literal, and the control
  // character \x01 can only be written as an escape.
  const Case cases[] = {
      {"multi-line string of the user's", user, "s", Def("", "node", "")},
      {"env value with a line break", "", "s",
       Def("", "node", "", {"a'b"}, {{"K", "one\ntwo\t\x01"}})},
      {"name with a quote", user, "it's", Def("", "node", "")},
      {"name with a line break", "", "a\nb", Def("", "node", "")},
      {"name with a dot", user, "a.b",
       Def("http", "", "https://h/mcp", {}, {}, {{"X \"y\"", "z"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir tmp;
    fs::path file = tmp.path() / "config.toml";
    if (!c.before.empty()) WriteFile(file, c.before);
    Status st = InjectTomlMcpServer(file, c.name, c.server);
    ASSERT_TRUE(st) << st.error().message();

    std::string text = ReadFile(file);
    std::optional<toml::table> doc = Parse(text);
    ASSERT_TRUE(doc) << text;
    if (!c.before.empty()) {
      toml::table original = toml::parse(c.before);
      for (const auto& [key, value] : original)
        EXPECT_EQ((*doc)[key.str()], original[key.str()]) << key.str();
    }
    auto back = ReadTomlMcpServer(file, c.name);
    ASSERT_TRUE(back && *back) << text;
    // Codex's form has no key for the type, so "http" in the last case reads back as empty.
    model::McpServerConfig want = c.server;
    want.Type.clear();
    EXPECT_EQ(**back, want);

    ASSERT_TRUE(RemoveTomlMcpServer(file, c.name));
    doc = Parse(ReadFile(file));
    ASSERT_TRUE(doc);
    // Removing the only server also drops mcp_servers; toml++ then yields an empty view for each
    // further lookup, so the chain is false instead of failing.
    EXPECT_FALSE((*doc)["mcp_servers"][c.name]);
  }
}

// Text that would not read back (no TOML string holds bytes that are not UTF-8)
// never replaces the file.
TEST_F(CodexFileTest, TextThatDoesNotReadBackIsNotWritten) {
  // The byte 0xff occurs in no valid UTF-8 text. The command is valid, so the refusal comes from
  // the env value alone.
  Status st = InjectTomlMcpServer(file_, "bad", Def("", "node", "", {}, {{"K", "\xff"}}));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("marshal toml: "));
  EXPECT_EQ(ReadFile(file_), kCodexConfigToml);
}

TEST(CodexReadTest, UndecodableFileIsLeftByteForByte) {
  ScratchDir tmp;
  fs::path file = tmp.path() / "config.toml";
  // The second text is valid TOML and fails only when its args are fitted to the record, yet it is
  // reported with the same "parse <path>: " prefix as a syntax error.
  const std::string texts[] = {
      "model = \"gpt-5\"\n[mcp_servers.a\ncommand = 'x'\n",  // broken header
      "[mcp_servers.a]\nargs = 'not a list'\n",              // does not fit the record
      "[.mcp_servers]\ncommand = 'x'\n",                     // a key starting with a dot
  };
  const model::McpServerConfig server = Def("", "node", "");
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    WriteFile(file, text);
    auto read = ReadTomlMcpServer(file, "a");
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().message(), StartsWith("parse " + file.string() + ": "));
    EXPECT_EQ(ReadFile(file), text);
  }
  // For a syntax error the message also gives the line. Inject and remove both have to stop at the
  // parse, before any backup or write, as the last two checks show.
  WriteFile(file, texts[0]);
  Status st = InjectTomlMcpServer(file, "a", server);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("parse " + file.string() + ": toml: line "));
  EXPECT_FALSE(RemoveTomlMcpServer(file, "a"));
  EXPECT_EQ(ReadFile(file), texts[0]);
  EXPECT_FALSE(fs::exists(file.string() + ".hivekit.bak"));
}

}  // namespace
}  // namespace hivekit::mcp
