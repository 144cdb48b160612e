// Shell completion's answers: which words the real command table offers at
// which position, read the way ParseGlobal and the walk read a command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/commands/completion/completion.hpp"

namespace hivekit::cli {
namespace {

using Words = std::vector<std::string>;

// Each scope's lock file, as the fast path would find it.
Words Installed(std::string_view scope) {
  if (scope == "user") return {"alpha", "beta", "bravo"};
  if (scope == "project") return {"proj-one"};
  return {};
}

TEST(CompleteTest, CandidatesByPosition) {
  const Command root = Root();
  const Words kGlobals{"--json", "-y", "--yes", "-a", "--agent", "--scope", "--verbose"};
  auto with_globals = [&](Words own) {
    own.insert(own.end(), kGlobals.begin(), kGlobals.end());
    return own;
  };
  struct Case {
    Words words;  // after the program's name; the last is under the cursor
    Words want;
  };
  const Case cases[] = {
      // Commands and subcommands, hidden ones never.
      {{"d"}, {"disable", "doctor", "daemon"}},
      {{"__"}, {}},
      {{"--verbose", "co"}, {"completion"}},
      {{"daemon", "re"}, {"restart-if-outdated", "restart", "register"}},
      {{"help", "rem"}, {"remove"}},
      {{"help", "remove", ""}, {}},
      // A word that names no command ends the offers, as Execute would refuse the line;
      // so does a command's own option written before the command.
      {{"nope", ""}, {}},
      {{"--remote", "list", ""}, {}},
      // Installed names of the scope the line names, for the first argument only.
      {{"remove", ""}, {"alpha", "beta", "bravo"}},
      {{"disable", "b"}, {"beta", "bravo"}},
      {{"enable", "--scope", "project", ""}, {"proj-one"}},
      {{"--scope=project", "list", ""}, {"proj-one"}},
      {{"remove", "--scope", "bogus", ""}, {}},
      {{"remove", "alpha", ""}, {}},
      {{"remove", "--purge-data", "a"}, {"alpha"}},
      // "-a" takes the next word whatever it is: here the first "remove".
      {{"-a", "remove", "remove", "al"}, {"alpha"}},
      {{"completion", ""}, {"bash", "zsh", "fish"}},
      {{"add", ""}, {}},
      {{"daemon", "remove", ""}, {}},
      // Options: the command's own (from its help) before the global ones, each once.
      {{"-"}, kGlobals},
      {{"add", "-"},
       with_globals({"--type", "--force", "--plugin", "--mcp", "--url", "--env", "--header"})},
      {{"login", "-"}, {"-y", "--json", "--yes", "-a", "--agent", "--scope", "--verbose"}},
      {{"daemon", "run", "--"},
       {"--home", "--managed-service", "--user-sid", "--json", "--yes", "--agent", "--scope",
        "--verbose"}},
      {{"daemon", "--s"}, {"--scope"}},
      // Option values: spelled-out placeholders, scopes, agents.
      {{"add", "--type", ""}, {"skill", "plugin", "mcp"}},
      {{"init", "--type", "m"}, {"mcp"}},
      {{"publish", "--release-note", ""}, {}},
      {{"publish", "--release-note", "note", ""}, {}},
      {{"find", "--type", "skill", "--t"}, {"--type", "--tag"}},
      {{"--scope", ""}, {"user", "project"}},
      {{"--scope=p"}, {"--scope=project"}},
      {{"add", "-a", "c"}, {"claude-code", "cursor", "codex", "continue", "cline"}},
      {{"--agent=cu"}, {"--agent=cursor"}},
      {{"add", "--agent", "cursor,c"},
       {"cursor,claude-code", "cursor,codex", "cursor,continue", "cursor,cline"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(internal::CompleteWords(root, c.words, Installed), c.want);
  }
}

}  // namespace
}  // namespace hivekit::cli
