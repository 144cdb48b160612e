/*
 * Checks how ResolveWorkerAccess turns a TOML file, a Python file and environment variables into
 * one URL and token. The first test walks a table, building a new sandboxed home for each row and
 * comparing both values. The second sets the environment against a complete TOML file and expects
 * the environment to win.
 */
#include <gtest/gtest.h>

#include <string>

#include "build_settings.hpp"
#include "registry/registry.hpp"
#include "support/git_fixture.hpp"
#include "support/home_sandbox.hpp"

namespace hivekit::registry {
namespace {

using testsupport::HomeSandbox;
using testsupport::ScopedEnv;
using testsupport::WriteFile;

std::string Trimmed(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

TEST(WorkerConfigTest, ResolvesTheWorkerToolsBackend) {
  // The commented-out entry must be skipped, both quote styles and loose spacing accepted, and the
  // first of the two "prod" lines used.
  const std::string py =
      "BACKENDS = {\n"
      "    # \"test\": (\"https://commented.example\", \"no\"),\n"
      "    'test' : ( \"https://built-in-test.example\" , 'bt' ),\n"
      "    \"prod\": ('https://built-in-prod.example', \"bp\"),\n"
      "    \"prod\": ('https://second.example', \"b2\"),\n"
      "}\n";
  // An empty toml or py means that file is not written. Empty url and token mean nothing usable
  // was resolved, so a bad URL discards a good token too.
  struct Case {
    const char* what;
    std::string toml, py, url, token;
  } cases[] = {
      {"no configuration", "", "", "", ""},
      {"url and token",
       "[backend]\nenv = \"test\"\nurl = \" https://w.example/api// \"\ntoken = \" t \"\n", "",
       "https://w.example/api", "t"},
      {"no env means test", "[backend]\ntoken = \"t\"\n", "", Trimmed(build::kTestApiUrl), "t"},
      {"built-in values fill the gaps", "[backend]\nenv = \" TEST \"\n", py,
       "https://built-in-test.example", "bt"},
      {"the first matching built-in line", "[backend]\nenv = \"prod\"\n", py,
       "https://built-in-prod.example", "bp"},
      {"own values over built-in", "[backend]\nenv = \"prod\"\nurl = \"http://own.example:8080\"\n",
       py, "http://own.example:8080", "bp"},
      {"staging is not an environment", "[backend]\nenv = \"staging\"\ntoken = \"t\"\n", "", "",
       ""},
      {"no token", "[backend]\nurl = \"https://w.example\"\n", "", "", ""},
      {"scheme other than http(s)", "[backend]\nurl = \"ftp://w.example\"\ntoken = \"t\"\n", "", "",
       ""},
      {"no host", "[backend]\nurl = \"https:///path\"\ntoken = \"t\"\n", "", "", ""},
      {"not a URL", "[backend]\nurl = \"w.example\"\ntoken = \"t\"\n", "", "", ""},
      {"a value of another type", "[backend]\nurl = 5\ntoken = \"t\"\n", "", "", ""},
      {"backend not a table", "backend = 3\n", "", "", ""},
      {"broken TOML", "[backend\ntoken = \"t\"\n", "", "", ""},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so files from one row cannot fill gaps in the next.
    HomeSandbox home;
    ScopedEnv env;
    env.Unset("MAV_CLI_WORKER_TOKEN");
    env.Unset("MAV_CLI_TEST");
    env.Unset("HIVEKIT_API_URL");
    if (!c.toml.empty()) WriteFile(home.path() / "orbi-task" / "config.toml", c.toml);
    if (!c.py.empty())
      WriteFile(home.path() / "orbi-task" / "bin" / "orbi_task" / "config.py", c.py);
    auto access = internal::ResolveWorkerAccess();
    EXPECT_EQ(access.URL, c.url) << c.what;
    EXPECT_EQ(access.Token, c.token) << c.what;
  }
}

// Both values are normalised: " w " gives "w", and the trailing slash of the API URL goes.
TEST(WorkerConfigTest, EnvironmentTokenGoesToTheCurrentServer) {
  HomeSandbox home;
  ScopedEnv env;
  env.Set("MAV_CLI_WORKER_TOKEN", " w ");
  env.Set("HIVEKIT_API_URL", "http://127.0.0.1:9/api/");
  WriteFile(home.path() / "orbi-task" / "config.toml",
            "[backend]\nurl = \"https://x.example\"\ntoken = \"t\"\n");
  auto access = internal::ResolveWorkerAccess();
  EXPECT_EQ(access.URL, "http://127.0.0.1:9/api");
  EXPECT_EQ(access.Token, "w");
}

}  // namespace
}  // namespace hivekit::registry
