// The entry's decisions: GUI request, forced CLI, server environment.
#include "cli/entry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"

namespace hivekit::cli {
namespace {

using Args = std::vector<std::string>;

using testsupport::ScopedEnv;

// DecideGUI takes the bundle check as a callable, so the rows can try both answers without a real
// bundle. A first argument of exactly "app" gives the GUI even when the CLI is forced, and any
// other word gives the CLI.
TEST(ShouldRunGUITest, Table) {
  struct Case {
    Args args;
    bool force_cli, inside_bundle, want;
  };
  // {"-V", "list"} inside a bundle stays in the CLI because "list" is a word, while {"--json",
  // "-y"} holds only options, so the bundle answer of true is used.
  const Case cases[] = {
      {{"app"}, true, false, true},  // "app" wins over everything
      {{"app", "x"}, false, false, true},
      {{"x", "app"}, false, true, false},
      {{"App"}, false, true, false},
      // Only options (or nothing): the bundle decides unless the CLI is forced.
      {{}, false, true, true},
      {{}, false, false, false},
      {{"--json", "-y"}, false, true, true},
      {{}, true, true, false},
      {{"--verbose", ""}, false, true, false},  // an empty argument is a word
      {{"-V", "list"}, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " force=" + std::to_string(c.force_cli) +
                 " bundle=" + std::to_string(c.inside_bundle));
    EXPECT_EQ(internal::DecideGUI(c.args, c.force_cli, [&] { return c.inside_bundle; }), c.want);
  }
}

TEST(ShouldRunGUITest, AppBundlePath) {
  // Being under an .app folder is not enough: "/opt/x.app/Contents/hivekit" lacks the MacOS step
  // and is refused.
  EXPECT_TRUE(internal::PathInsideAppBundle("/Applications/HiveKit.app/Contents/MacOS/hivekit"));
  EXPECT_FALSE(internal::PathInsideAppBundle("/usr/local/bin/hivekit"));
  EXPECT_FALSE(internal::PathInsideAppBundle("/opt/x.app/Contents/hivekit"));
  // The test binary is not in a bundle, so with only options the answer is no.
  ScopedEnv force("HIVEKIT_FORCE_CLI", nullptr);
  // A force value inherited from the shell would also give false, so it is unset first to let the
  // bundle check decide.
  EXPECT_FALSE(ShouldRunGUI({"--json"}));
}

// The value is trimmed and compared without regard to case: " No " counts as "no" and is off, but
// " 0 1 " trims to "0 1", which is no off word, so it is on.
TEST(ForceCLIFromEnvTest, Table) {
  struct Case {
    const char* value;
    bool want;
  };
  const Case cases[] = {
      {nullptr, false}, {"", false},        {"0", false},    {"false", false},
      {" No ", false},  {"FALSE", false},   {"1", true},     {"yes", true},
      {"true", true},   {"anything", true}, {" 0 1 ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    ScopedEnv env("HIVEKIT_FORCE_CLI", c.value);
    EXPECT_EQ(ForceCLIFromEnv(), c.want);
  }
}

// The match ignores case and outer blanks. A value that is not a production name, even an empty or
// misspelt one, sets the switch to "1", so a typo leads to the test server.
TEST(ApplyServerEnvTest, OnlyProductionLeavesTheTestSwitchAlone) {
  struct Case {
    const char* server_env;
    bool test_server;
  };
  const Case cases[] = {
      {"prod", false}, {" PROD\t", false}, {"Production", false},
      {"test", true},  {"", true},         {"produktion", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_env);
    // Without this reset, a "1" left in the environment would fail the production rows and let the
    // test rows pass even if ApplyServerEnv did nothing.
    ScopedEnv env("MAV_CLI_TEST", nullptr);
    ApplyServerEnv(c.server_env);
    const char* v = std::getenv("MAV_CLI_TEST");
    if (c.test_server) {
      ASSERT_NE(v, nullptr);
      EXPECT_STREQ(v, "1");
    } else {
      EXPECT_EQ(v, nullptr);
    }
  }
}

}  // namespace
}  // namespace hivekit::cli
