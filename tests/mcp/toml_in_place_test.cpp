// Codex's config.toml is the user's: an edit changes the lines of the one
// server it adds, replaces or removes, and every other byte stays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mcp/mcp.hpp"
#include "support/agent_home.hpp"

namespace hivekit::mcp {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::ScratchDir;
using testsupport::WriteFile;

// The one server used for inject in this file. Its environment matters: it makes the written entry
// span two tables, which an edit must treat as one server.
model::McpServerConfig Docs() {
  model::McpServerConfig c;
  c.Command = "node";
  c.Args = {"srv.js"};
  c.Env = {{"K", "v"}};
  return c;
}

// `text` with its line breaks as `eol`.
std::string WithEol(const std::string& text, const std::string& eol) {
  // Expects text with plain \n only; a "\r\n" already in it would come out as "\r\r\n".
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += eol;
    else
      out += c;
  }
  return out;
}

// The entry an inject of Docs() writes, under the header key `key`.
std::string Entry(const std::string& key, const std::string& eol = "\n") {
  // The exact form inject writes: keys sorted, single-quoted strings, and env as a table of its
  // own after a blank line. `key` goes into both headers as given, so a name that needs quotes
  // must be passed with them, as in "\"my docs\"".
  return WithEol("[mcp_servers." + key + "]\nargs = [ 'srv.js' ]\ncommand = 'node'\n\n" +
                     "[mcp_servers." + key + ".env]\nK = 'v'\n",
                 eol);
}

enum class Op { kInject, kRemove };

// One edit and the exact bytes expected after it. `before` tells a missing file (nullopt) from an
// empty one ("").
struct Case {
  const char* what;
  std::optional<std::string> before;  // nullopt: no file
  Op op;
  std::string name;
  std::string after;
  bool rewritten = false;  // the whole file is rewritten, with a backup
};

const std::string kCommented =  // comments on every kind of line, a server, a table after it
    "# top comment\n"
    "model = \"gpt-5\"  # trailing\n"
    "\n"
    "# servers\n"
    "[mcp_servers.a]\n"
    "# a's command\n"
    "command = \"a\"   # why\n"
    "args = [\"x\",  # first\n"
    "  \"y\"]\n"
    "# last words on a\n"
    "\n"
    "# Projects I trust\n"
    "[projects.\"/p\"]\n"
    "trust_level = 'trusted'\n";

// The server covers two tables and a key that Docs() lacks. A replacement takes all of it, so
// startup_timeout_sec and OLD disappear, while the comment above the header stays.
const std::string kAround =  // docs between two other servers
    "[mcp_servers.a]\n"
    "command = \"a\"\n"
    "\n"
    "# docs, set up by hand\n"
    "[mcp_servers.docs]\n"
    "command = \"old\"\n"
    "startup_timeout_sec = 5\n"
    "\n"
    "[mcp_servers.docs.env]\n"
    "OLD = \"1\"\n"
    "\n"
    "[mcp_servers.z]\n"
    "command = \"z\"\n";

// An inject removes the docs line along with its "# mine" and writes the server under its own
// header after b, before [other].
const std::string kInline =
    "[mcp_servers]\n"
    "a = { command = \"a\" }\n"
    "docs = { command = \"old\", env = { OLD = \"1\" } }  # mine\n"
    "b = { command = \"b\" }\n"
    "\n"
    "[other]\n"
    "k = 1\n";

// One server spread over two dotted lines; both must go, while the line for a stays.
const std::string kDotted =
    "model = \"m\"\n"
    "mcp_servers.docs.command = \"old\"\n"
    "mcp_servers.docs.args = [\"o\"]\n"
    "mcp_servers.a.command = \"a\"\n"
    "\n"
    "[other]\n"
    "k = 1\n";

// One blank line separates a new entry from its neighbours. Removing the last one takes the blank
// line before it too: "model = \"m\"\n\n" plus the entry becomes "model = \"m\"\n". A
// [mcp_servers] header left with nothing under it also goes, as in the row ending as "x = 1\n". A
// byte-order mark stays first, and new lines take the file's CRLF. The rows copy the strings
// above, which must stay defined earlier because globals in one source file are initialized in
// order.
const Case kCases[] = {
    {"missing file", std::nullopt, Op::kInject, "docs", Entry("docs")},
    {"empty file", "", Op::kInject, "docs", Entry("docs")},
    {"comments only", "# nothing here yet\n", Op::kInject, "docs",
     "# nothing here yet\n\n" + Entry("docs")},
    {"byte-order mark", "\xEF\xBB\xBFmodel = 1\n", Op::kInject, "docs",
     "\xEF\xBB\xBFmodel = 1\n\n" + Entry("docs")},
    {"no final line break", "model = \"m\"", Op::kInject, "docs",
     "model = \"m\"\n\n" + Entry("docs")},
    {"new server after the last server, before the next table's comment", kCommented, Op::kInject,
     "docs",
     "# top comment\nmodel = \"gpt-5\"  # trailing\n\n# servers\n[mcp_servers.a]\n# a's command\n"
     "command = \"a\"   # why\nargs = [\"x\",  # first\n  \"y\"]\n# last words on a\n\n" +
         Entry("docs") + "\n# Projects I trust\n[projects.\"/p\"]\ntrust_level = 'trusted'\n"},
    {"removing the only server takes its comments, not its neighbours'", kCommented, Op::kRemove,
     "a",
     "# top comment\nmodel = \"gpt-5\"  # trailing\n\n# servers\n\n# Projects I trust\n"
     "[projects.\"/p\"]\ntrust_level = 'trusted'\n"},
    {"replaced where it stands", kAround, Op::kInject, "docs",
     "[mcp_servers.a]\ncommand = \"a\"\n\n# docs, set up by hand\n" + Entry("docs") +
         "\n[mcp_servers.z]\ncommand = \"z\"\n"},
    {"removed from between two servers", kAround, Op::kRemove, "docs",
     "[mcp_servers.a]\ncommand = \"a\"\n\n# docs, set up by hand\n\n[mcp_servers.z]\n"
     "command = \"z\"\n"},
    {"last server removed, the file ends as before it", "model = \"m\"\n\n" + Entry("docs"),
     Op::kRemove, "docs", "model = \"m\"\n"},
    {"inline table under [mcp_servers]", kInline, Op::kInject, "docs",
     "[mcp_servers]\na = { command = \"a\" }\nb = { command = \"b\" }\n\n" + Entry("docs") +
         "\n[other]\nk = 1\n"},
    {"inline table removed", kInline, Op::kRemove, "docs",
     "[mcp_servers]\na = { command = \"a\" }\nb = { command = \"b\" }\n\n[other]\nk = 1\n"},
    {"dotted keys at the top", kDotted, Op::kInject, "docs",
     "model = \"m\"\nmcp_servers.a.command = \"a\"\n\n" + Entry("docs") + "\n[other]\nk = 1\n"},
    {"dotted keys removed", kDotted, Op::kRemove, "docs",
     "model = \"m\"\nmcp_servers.a.command = \"a\"\n\n[other]\nk = 1\n"},
    {"dotted keys under [mcp_servers], the last server",
     "x = 1\n\n[mcp_servers]\ndocs.command = \"o\"\ndocs.env.OLD = \"1\"\n", Op::kRemove, "docs",
     "x = 1\n"},
    {"quoted name in a spaced header",
     "[ \"mcp_servers\" . \"my docs\" ]  # mine\ncommand = \"o\"\n\n[mcp_servers.'b.c']\ncommand = "
     "\"b\"\n",
     Op::kInject, "my docs", Entry("\"my docs\"") + "\n[mcp_servers.'b.c']\ncommand = \"b\"\n"},
    {"quoted name with a dot", "[mcp_servers.'b.c']\ncommand = \"b\"\n[mcp_servers.b]\nc = 1\n",
     Op::kRemove, "b.c", "[mcp_servers.b]\nc = 1\n"},
    {"CRLF line ends", "model = \"m\"\r\n\r\n[mcp_servers.a]\r\ncommand = \"a\"\r\n", Op::kInject,
     "docs",
     "model = \"m\"\r\n\r\n[mcp_servers.a]\r\ncommand = \"a\"\r\n\r\n" + Entry("docs", "\r\n")},
    {"CRLF server removed",
     "model = \"m\"\r\n\r\n" + Entry("docs", "\r\n") + "\r\n[x]\r\ny = 1\r\n", Op::kRemove, "docs",
     "model = \"m\"\r\n\r\n[x]\r\ny = 1\r\n"},
    {"all servers in one inline value: rewritten",
     "# mine\nmcp_servers = { a = { command = \"a\" } }\n", Op::kInject, "docs",
     "[mcp_servers]\na = { command = 'a' }\n\n" + Entry("docs"), true},
};

TEST(CodexInPlaceTest, EditsOnlyTheServersLines) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ScratchDir tmp;
    const fs::path file = tmp.path() / "config.toml";
    if (c.before) WriteFile(file, *c.before);

    ::testing::internal::CaptureStderr();
    Status st = c.op == Op::kInject ? InjectTomlMcpServer(file, c.name, Docs())
                                    : RemoveTomlMcpServer(file, c.name);
    // Collected before the ASSERT below: leaving the test with the capture still open would make
    // the next CaptureStderr abort.
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st) << st.error().message();
    // Compares bytes, not parsed values, so a lost comment or a changed blank line fails the case.
    EXPECT_EQ(ReadFile(file), c.after);
    const fs::path backup = file.string() + ".hivekit.bak";
    // Such a row needs a `before` text with a comment in it: the backup is compared with that
    // text, and the notice is printed for commented files.
    if (c.rewritten) {
      EXPECT_EQ(ReadFile(backup), *c.before);
      EXPECT_THAT(err, ::testing::HasSubstr("含注释"));
    } else {
      EXPECT_FALSE(fs::exists(backup));
      EXPECT_EQ(err, "");
    }
  }
}

// What disable stashes and enable puts back: a server in hivekit's form at the
// end of the servers comes back byte for byte, and so does the file.
TEST(CodexInPlaceTest, DisableEnableRoundTripKeepsTheFile) {
  // One text ends with the docs entry; the other has a commented table after it and uses CRLF, so
  // the entry must return to the middle of the file with the right line ends.
  const std::string texts[] = {
      std::string(testsupport::kCodexConfigToml) + "\n" + Entry("docs"),
      WithEol(std::string(testsupport::kCodexConfigToml) + "\n" + Entry("docs") +
                  "\n# Profiles\n[profiles.fast]\nmodel = \"o3\"\n",
              "\r\n"),
  };
  for (const std::string& text : texts) {
    ScratchDir tmp;
    const fs::path file = tmp.path() / "config.toml";
    WriteFile(file, text);
    // The entry's own text has to be read before the removal, which deletes it from the file.
    auto stored = ReadTomlMcpEntry(file, "docs");
    ASSERT_TRUE(stored && *stored);
    ASSERT_TRUE(RemoveTomlMcpServer(file, "docs"));
    // Holds only while the sample config does not contain the word "docs" elsewhere.
    EXPECT_EQ(ReadFile(file).find("docs"), std::string::npos);
    // Restore gets the text but no position and puts the entry after the remaining servers. That
    // is why both texts have docs as their last server; from another place the file would not come
    // back byte for byte.
    ASSERT_TRUE(RestoreTomlMcpEntry(file, "docs", (*stored)->Toml));
    EXPECT_EQ(ReadFile(file), text);
  }
}

}  // namespace
}  // namespace hivekit::mcp
