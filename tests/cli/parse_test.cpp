// Global options, add's own arguments, the walk and the re-login rule: pure
// decisions, tested as tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cli/cli.hpp"
#include "cli/commands/add.hpp"

namespace hivekit::cli {
namespace {

using Args = std::vector<std::string>;

TEST(ParseGlobalTest, Table) {
  struct Case {
    Args args;
    bool json, yes, verbose;
    // An absent --scope leaves "user", while "--scope=" stores an empty string instead of falling
    // back to that default. The agent default is already empty, so the "--agent=" row first sets
    // x; only then does an empty result show that the later, empty value replaced the earlier one.
    std::string agent, scope;
    Args positional;
  };
  const Case cases[] = {
      {{}, false, false, false, "", "user", {}},
      // Options stand anywhere, before or after the command words.
      {{"add", "x", "--json", "-y", "--verbose"}, true, true, true, "", "user", {"add", "x"}},
      {{"--yes", "list"}, false, true, false, "", "user", {"list"}},
      // A value-taking option at the end is dropped; one in the middle takes the next word
      // verbatim.
      {{"add", "-a"}, false, false, false, "", "user", {"add"}},
      {{"add", "-a", "--json", "foo"}, false, false, false, "--json", "user", {"add", "foo"}},
      {{"--agent", "cursor", "add"}, false, false, false, "cursor", "user", {"add"}},
      {{"--agent=claude,cursor", "add"}, false, false, false, "claude,cursor", "user", {"add"}},
      {{"-a", "x", "--agent=", "add"}, false, false, false, "", "user", {"add"}},
      {{"-a", "x", "--agent", "y"}, false, false, false, "y", "user", {}},
      {{"--scope", "project", "list"}, false, false, false, "", "project", {"list"}},
      {{"--scope=", "add"}, false, false, false, "", "", {"add"}},
      {{"--scope=project", "--scope"}, false, false, false, "", "project", {}},
      // Help and version switches never reach the positional list.
      {{"-h", "add", "--help", "-V", "--version"}, false, false, false, "", "user", {"add"}},
      // Matching is exact: attached values, bundles and other cases are positional.
      {{"--json=true", "-yV", "--JSON", "-A", "x"},
       false,
       false,
       false,
       "",
       "user",
       {"--json=true", "-yV", "--JSON", "-A", "x"}},
  };
  for (const Case& c : cases) {
    // All rows share the same expectation lines, so the printed words are what tells a failing row
    // from the others.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParsedArgs p = ParseGlobal(c.args);
    EXPECT_EQ(p.Options.JSON, c.json);
    EXPECT_EQ(p.Options.Yes, c.yes);
    EXPECT_EQ(p.Options.Verbose, c.verbose);
    EXPECT_EQ(p.Options.Agent, c.agent);
    EXPECT_EQ(p.Options.Scope, c.scope);
    EXPECT_EQ(p.Positional, c.positional);
  }
}

// ScopeGiven exists because the value alone can't tell a default from a choice: "--scope user"
// yields the same Scope as no option. The flag follows the words rather than the outcome: a
// trailing "--scope" sets no value in the table above, yet counts as given here.
TEST(ParseGlobalTest, ScopeIsGivenWhereverTheCommandLineWritesIt) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"add"}, false},
      {{"add", "--scoped", "--SCOPE"}, false},
      {{"--scope", "user", "add"}, true},
      {{"add", "--scope="}, true},
      {{"add", "--scope"}, true},
      // Even as the value of another option.
      {{"add", "-a", "--scope"}, true},
  };
  for (const auto& [args, given] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(ParseGlobal(args).Options.ScopeGiven, given);
  }
}

// What every command's reader makes of its words.
TEST(ParseCommandArgsTest, Table) {
  // The first string lists the spellings of one option, separated by a comma; the second names its
  // value. An empty second string makes a switch, which takes no following word.
  constexpr Option kOptions[] = {
      {"-n, --note", "<text>", "a note"},
      {"--dry", "", "a switch"},
  };
  struct Case {
    // Needs at least one word in each row, because the failure messages below call front() on it.
    Args args;
    // In the first row "--note" takes x, "--note=" adds an empty note and the bare "-n" takes
    // "--dry" verbatim, which is why dry stays false there. "-n=y" remains positional: the equals
    // form works for the long spelling but not for the short one. In the last row the final
    // "--note" has no word left, so it sets missing without adding a note.
    std::vector<std::string> notes;
    bool dry, missing;
    Args positional;
  } cases[] = {
      {{"a", "--note", "x", "-n=y", "--note=", "-n", "--dry", "b"},
       {"x", "", "--dry"},
       false,
       false,
       {"a", "-n=y", "b"}},
      {{"--dry=1", "--dry", "-x", "--notes"}, {}, true, false, {"--dry=1", "-x", "--notes"}},
      {{"--note", "-x", "--note"}, {"-x"}, false, true, {}},
  };
  for (const Case& c : cases) {
    CommandArgs read = ParseCommandArgs(kOptions, c.args);
    // Asked by the short spelling although most rows write the long one: both spellings share one
    // list of values, in the order given.
    EXPECT_EQ(read.All("-n"), c.notes) << c.args.front();
    EXPECT_EQ(read.Has("--dry"), c.dry) << c.args.front();
    EXPECT_EQ(read.MissingValue("--note"), c.missing) << c.args.front();
    EXPECT_EQ(read.Positional, c.positional) << c.args.front();
  }
}

// "--" ends the options; a word before it that looks like an option and is
// none is set aside for the run to refuse.
TEST(ParseCommandArgsTest, EndOfOptionsAndUnknownWords) {
  constexpr Option kOptions[] = {{"--dry", "", "a switch"}};
  CommandArgs read = ParseCommandArgs(kOptions, {"a", "--drry", "-", "--", "--dry", "-x"});
  // The only "--dry" stands after "--", so it is an operand and must not switch anything on.
  EXPECT_FALSE(read.Has("--dry"));
  EXPECT_TRUE(read.Ended);
  EXPECT_EQ(read.Unknown, (Args{"--drry"}));
  // Operands() leaves out the unknown "--drry" and the "--" itself, whereas Positional in the
  // table above still holds words such as "--notes". A lone "-" counts as an operand, not as an
  // unknown option.
  EXPECT_EQ(read.Operands(), (Args{"a", "-", "--dry", "-x"}));
}

// An empty result means that nothing is close enough to suggest. Letter case is no obstacle
// ("--JSON") and a leading part of a name is enough ("--dry"), but "-q" gets no suggestion
// although it is one letter from "-y".
TEST(NearestTest, Table) {
  const std::vector<std::string_view> names = {"--json", "--agent", "--dry-run", "-y", "add"};
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"--jsn", "--json"},  {"--agnet", "--agent"}, {"-json", "--json"}, {"--dry", "--dry-run"},
      {"--JSON", "--json"}, {"ad", "add"},          {"-q", ""},          {"--frobnicate", ""},
  };
  for (const auto& [typed, want] : cases) EXPECT_EQ(Nearest(typed, names), want) << typed;
}

TEST(ParseAddArgs, TypeInEitherFormLastWinsAndOnlyTheFirstPositionalCounts) {
  struct Case {
    std::vector<std::string> args;
    std::string resource, type;
    // Separate from type because "--type=" leaves the type empty and still counts as given.
    bool given;
  } cases[] = {
      {{}, "", "", false},
      {{"./a", "./b"}, "./a", "", false},
      {{"--type", "mcp", "x"}, "x", "mcp", true},
      {{"x", "--type=skill", "--type", "plugin"}, "x", "plugin", true},
      {{"--type=", "x"}, "x", "", true},
  };
  for (const Case& c : cases) {
    auto parsed = ParseAddArgs(c.args);
    // Fatal, since the next lines dereference the parsed value.
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->Resource, c.resource);
    EXPECT_EQ(parsed->Type, c.type);
    EXPECT_EQ(parsed->TypeGiven, c.given);
  }
  // A trailing --type is an error here, unlike the global options, which drop an option that lacks
  // its value.
  auto missing = ParseAddArgs({"x", "--type"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "--type 缺少参数值");
}

// The walk stops at the first word that is no child of the current node; it doesn't skip ahead. So
// "daemon nope run" stays at daemon with one word consumed, although run does exist in that group.
// Words from index Consumed onward are left for the command.
TEST(WalkTest, FollowsExactNamesToALeafOrTheLastGroup) {
  const Command root = Root();
  struct Case {
    Args words;
    std::string node;
    size_t consumed;
  };
  const Case cases[] = {
      {{}, "hivekit", 0},
      {{"add", "x", "y"}, "add", 1},
      {{"daemon"}, "daemon", 1},
      {{"daemon", "restart-if-outdated", "--non-interactive"}, "restart-if-outdated", 2},
      {{"daemon", "nope", "run"}, "daemon", 1},
      {{"nope", "add"}, "hivekit", 0},
      {{"ADD"}, "hivekit", 0},
      {{"run"}, "hivekit", 0},  // only a word of the daemon group
      {{"__bootstrap"}, "__bootstrap", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    WalkResult w = Walk(root, c.words);
    EXPECT_EQ(w.Node->Name, c.node);
    EXPECT_EQ(w.Consumed, c.consumed);
  }
}

TEST(RootTest, EveryCommandWordLeadsToAHandler) {
  const Command root = Root();
  ASSERT_FALSE(root.Run);
  for (const Command& c : root.Subs) {
    SCOPED_TRACE(c.Name);
    // daemon is the only group allowed, so its own Run must be empty and each of its children
    // needs one. Adding a second group means extending this branch, or the leaf checks below will
    // fail for it.
    if (c.Name == "daemon") {
      EXPECT_FALSE(c.Run);
      for (const Command& sub : c.Subs) EXPECT_TRUE(sub.Run) << sub.Name;
    } else {
      EXPECT_TRUE(c.Run);
      EXPECT_TRUE(c.Subs.empty());
    }
  }
}

// A login is wanted only for a failed result whose error text carries http=401 or code=20001, even
// behind a prefix. Yes or JSON suppresses it, as do the login and logout commands themselves. The
// last row pairs the 401 error with a true first field and expects no login, so the error text
// alone is not enough.
TEST(ShouldAutoLoginTest, Table) {
  auto failed = [](std::string msg) { return model::CommandResult::Failure(std::move(msg)); };
  model::GlobalOptions interactive;
  model::GlobalOptions yes;
  yes.Yes = true;
  model::GlobalOptions json;
  json.JSON = true;
  model::CommandResult no_error_record;  // failed, but nothing to inspect

  struct Case {
    model::CommandResult result;
    std::string command;
    model::GlobalOptions opts;
    bool want;
  };
  const std::string k401 = "server 请求失败 (http=401 code=0): unauthorized";
  const std::string k20001 = "server 请求失败 (http=200 code=20001): token expired";
  const Case cases[] = {
      {failed(k401), "add", interactive, true},
      {failed(k20001), "find", interactive, true},
      {failed("拉取失败: " + k401), "updateall", interactive, true},
      {failed("server 请求失败 (http=403 code=20002): forbidden"), "add", interactive, false},
      {failed(k401), "add", yes, false},
      {failed(k401), "add", json, false},
      {failed(k401), "login", interactive, false},
      {failed(k401), "logout", interactive, false},
      {no_error_record, "add", interactive, false},
      {model::CommandResult{true, nullptr, "http=401", model::CommandError{k401, ""}}, "add",
       interactive, false},
  };
  for (const Case& c : cases) {
    // One row has no error record, so Message may be read only after this check.
    SCOPED_TRACE(c.command + ": " + (c.result.Error ? c.result.Error->Message : "<none>"));
    EXPECT_EQ(ShouldAutoLogin(c.result, c.command, c.opts), c.want);
  }
}

}  // namespace
}  // namespace hivekit::cli
