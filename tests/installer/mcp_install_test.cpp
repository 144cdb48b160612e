#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "installer/installer.hpp"
#include "installer_fixture.hpp"
#include "logx/logx.hpp"
#include "prompt/prompt.hpp"
#include "support/fake_console.hpp"
#include "support/git_fixture.hpp"

namespace hivekit::installer {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::InstallerSandbox;
using testsupport::ManifestJson;
using testsupport::ReadFile;
using testsupport::ResourceFolder;
using testsupport::ScopedEnv;
using testsupport::WriteFile;

// What a run with --yes hands the installer: values that never ask.
McpValueSource FromEnvironment() {
  return [](const auto& schema) {
    return prompt::FillEnvSchema(schema, prompt::FromEnvironment, prompt::NeverAsk());
  };
}

// No server of any agent's file is hivekit's.
TargetPolicy NothingRecorded() { return RecordedNames({}); }

// An unset optional stands for a field the manifest does not mention, which is distinct from an
// explicit false.
model::UserConfigEntry Entry(std::string description, std::optional<bool> sensitive,
                             std::optional<bool> required, std::string default_value = "") {
  model::UserConfigEntry e;
  e.Description = std::move(description);
  e.Sensitive = sensitive;
  e.Required = required;
  e.Default = std::move(default_value);
  return e;
}

// This is one member of a JSON object and not a document of its own; ManifestJson places it into
// the manifest. Each entry covers another case: required and secret, optional with a default, and
// optional with none.
constexpr char kUserConfig[] = R"("userConfig": {
    "HK_API_KEY": {"description": "API key", "sensitive": true, "required": true},
    "HK_REGION": {"description": "region", "default": "us"},
    "HK_UNUSED": {"description": "nothing"}
  })";

// Two servers: one with its own environment, one over HTTP.
constexpr char kServers[] = R"({
  "mcpServers": {
    "docs": {
      "command": "${CLAUDE_PLUGIN_ROOT}/bin/docs",
      "args": ["--data", "${CLAUDE_PLUGIN_DATA}/db"],
      "env": {"HK_REGION": "eu", "LOG": "1"}
    },
    "web": {"type": "http", "url": "https://mcp.example.test/mcp"}
  }
})";

class InstallMcpTest : public ::testing::Test {
 protected:
  // Besides returning the manifest it sets src_, which the tests pass to InstallMcp, so it has to
  // be called first.
  model::PluginJson Resource(std::string_view name, std::string_view extra,
                             std::string_view servers_file = ".mcp.json") {
    src_ = box_.sources() / std::string(name);
    ResourceFolder(src_).File(std::string(servers_file), kServers).File("bin/docs", "#!/bin/sh\n");
    auto m = model::ParsePluginJson(ManifestJson(name, "1.0.0", extra));
    // ASSERT_TRUE would not compile here, because it returns without a value from a function that
    // must return one.
    EXPECT_TRUE(m);
    return *m;
  }

  // The sandbox comes first so that home and working directory are in place before the other
  // members, and log_ has to precede capture_, which refers to it.
  InstallerSandbox box_;
  fs::path src_;
  std::ostringstream log_;
  logx::ScopedCapture capture_{log_, false};
  const agent::AgentAdapter& claude_ = InstallerSandbox::Adapter("claude-code");
  const agent::AgentAdapter& codex_ = InstallerSandbox::Adapter("codex");
};

TEST_F(InstallMcpTest, ClaudeCodeNonInteractiveTakesValuesFromEnvironment) {
  fs::path claude_json = box_.home() / ".claude.json";
  WriteFile(claude_json, R"({"numStartups": 3, "mcpServers": {"mine": {"command": "x"}}})");
  ::chmod(claude_json.c_str(), 0644);
  model::PluginJson m = Resource("kit", kUserConfig);
  ScopedEnv env;
  env.Set("HK_API_KEY", "k-123");
  env.Unset("HK_REGION");
  env.Set("HK_UNUSED", "");

  // Sensitive values never go to a project file that may be committed.
  auto r = InstallMcp(src_, claude_, "project", m, NothingRecorded(), FromEnvironment());
  ASSERT_TRUE(r) << r.error().message();

  fs::path copy = box_.home() / ".hivekit/skillcache/mcp/kit";
  EXPECT_EQ(r->Scope, "user");
  EXPECT_EQ(r->RequestedScope, "project");
  EXPECT_EQ(r->Installation, testing::Installation("claude-code", "copy", "user", "project"));
  EXPECT_THAT(r->McpServerNames, ElementsAre("docs", "web"));
  EXPECT_THAT(r->Messages,
              ElementsAre("MCP 包含敏感配置，安装范围已从 project 覆盖为 user",
                          "已注入 MCP server \"docs\" 到 claude-code (user)",
                          "已注入 MCP server \"web\" 到 claude-code (user)",
                          "敏感信息已明文写入 " + claude_json.string() + "，请确保文件权限为 600",
                          "已安装 MCP kit 到 claude-code (user)"));
  EXPECT_THAT(log_.str(), HasSubstr("MCP 包含敏感配置，安装范围已从 project 覆盖为 user"));
  EXPECT_FALSE(fs::exists(box_.project() / ".mcp.json"));

  auto doc = nlohmann::json::parse(ReadFile(claude_json));
  EXPECT_EQ(doc["numStartups"], 3);
  EXPECT_EQ(doc["mcpServers"]["mine"]["command"], "x");
  const auto& docs = doc["mcpServers"]["docs"];
  EXPECT_EQ(docs["command"], copy.string() + "/bin/docs");
  EXPECT_EQ(docs["args"], nlohmann::json({"--data", copy.string() + "/db"}));
  // Collected values overlay the server's own; an empty optional value is not stored.
  EXPECT_EQ(docs["env"],
            nlohmann::json({{"HK_API_KEY", "k-123"}, {"HK_REGION", "us"}, {"LOG", "1"}}));
  EXPECT_EQ(doc["mcpServers"]["web"]["env"],
            nlohmann::json({{"HK_API_KEY", "k-123"}, {"HK_REGION", "us"}}));
  EXPECT_EQ(doc["mcpServers"]["web"]["url"], "https://mcp.example.test/mcp");
  EXPECT_TRUE(fs::exists(copy / "bin/docs"));
  EXPECT_EQ(fs::status(claude_json).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(InstallMcpTest, MissingRequiredValueFailsBeforeAnythingIsWritten) {
  model::PluginJson m = Resource("kit", kUserConfig);
  ScopedEnv env;
  env.Unset("HK_API_KEY");

  auto r = InstallMcp(src_, claude_, "user", m, NothingRecorded(), FromEnvironment());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "非交互模式下缺少必填值: HK_API_KEY。请通过环境变量或命令参数提供");
  EXPECT_FALSE(fs::exists(box_.home() / ".claude.json"));
  EXPECT_FALSE(fs::exists(box_.home() / ".hivekit/skillcache/mcp/kit"));
}

// Codex reads servers only from the user's config.toml; a declared server file
// other than .mcp.json is the one read.
TEST_F(InstallMcpTest, CodexFallsBackToUserScopeAndRecordsTheRequest) {
  model::PluginJson m =
      Resource("kit", R"("mcpServers": "./config/servers.json")", "config/servers.json");
  fs::path toml = box_.home() / ".codex/config.toml";
  WriteFile(toml, "model = \"gpt-5-codex\"\n");

  auto r = InstallMcp(src_, codex_, "project", m, NothingRecorded(), FromEnvironment());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Scope, "user");
  EXPECT_EQ(r->RequestedScope, "project");
  EXPECT_EQ(r->Installation.RequestedScope, "project");
  EXPECT_EQ(r->Messages.back(), "已安装 MCP kit 到 codex (user)");
  EXPECT_FALSE(fs::exists(box_.project() / ".codex"));

  auto docs = codex_.ReadMcpServer("docs", "user");
  ASSERT_TRUE(docs && docs->has_value());
  EXPECT_EQ((*docs)->Command, (box_.home() / ".hivekit/skillcache/mcp/kit/bin/docs").string());
  EXPECT_EQ((*docs)->Env, (std::map<std::string, std::string>{{"HK_REGION", "eu"}, {"LOG", "1"}}));
  EXPECT_THAT(ReadFile(toml), HasSubstr("gpt-5-codex"));
}

// The registry unpacks downloads into skillcache/resources/server/<name>/<version>;
// refreshing the private copy of a resource named "server" must leave that alone,
// even when it is the very folder being installed.
TEST_F(InstallMcpTest, ResourceNamedServerKeepsTheDownloadCache) {
  fs::path downloads = box_.home() / ".hivekit/skillcache/resources/server";
  src_ = downloads / "server/1.0.0";
  ResourceFolder(src_).File(".mcp.json", kServers).File("bin/docs");
  WriteFile(downloads / "other/2.0.0/.mcp.json", kServers);
  auto m = model::ParsePluginJson(ManifestJson("server"));
  ASSERT_TRUE(m);

  // The second round replaces servers that the first one installed and a lock
  // file records.
  const TargetPolicy recorded =
      RecordedNames({}, false, {{"claude-code", "user", "docs"}, {"claude-code", "user", "web"}});
  for (int round = 0; round < 2; ++round) {
    auto r = InstallMcp(src_, claude_, "user", *m, recorded, FromEnvironment());
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_TRUE(fs::exists(src_ / "bin/docs"));
  EXPECT_TRUE(fs::exists(downloads / "other/2.0.0/.mcp.json"));
  auto copy = McpCopyDir("server");
  ASSERT_TRUE(copy);
  EXPECT_TRUE(fs::exists(*copy / "bin/docs"));
  auto docs = claude_.ReadMcpServer("docs", "user");
  ASSERT_TRUE(docs && docs->has_value());
  EXPECT_EQ((*docs)->Command, (*copy / "bin/docs").string());
  EXPECT_FALSE(McpCopyDir(".."));
}

// A server the user configured by hand, token and all, under the name of one
// the resource brings: never replaced unseen, and with --force kept first.
TEST_F(InstallMcpTest, TheUsersOwnServerIsKeptAndForceBacksItUp) {
  model::PluginJson m = Resource("kit", "");
  struct Case {
    const agent::AgentAdapter& adapter;
    fs::path file;
    std::string text;
    std::string backup;  // below the run's folder
  } cases[] = {
      {claude_, box_.home() / ".claude.json",
       R"({"mcpServers": {"docs": {"command": "my-docs", "env": {"TOKEN": "s3cret"}}}})",
       "claude-code/mcp/docs.json"},
      {codex_, box_.home() / ".codex/config.toml",
       "# mine\n[mcp_servers.docs]\ncommand = \"my-docs\"\nenv = { TOKEN = \"s3cret\" }\n",
       "codex/mcp/docs.toml"},
  };
  for (const Case& c : cases) {
    const std::string agent = c.adapter.Name();
    WriteFile(c.file, c.text);
    auto refused = InstallMcp(src_, c.adapter, "user", m, NothingRecorded(), FromEnvironment());
    ASSERT_FALSE(refused) << agent;
    EXPECT_THAT(refused.error().message(), HasSubstr(c.file.string())) << agent;
    EXPECT_THAT(refused.error().message(), HasSubstr("\"docs\"")) << agent;
    EXPECT_THAT(refused.error().message(), HasSubstr("--force")) << agent;
    EXPECT_EQ(ReadFile(c.file), c.text) << agent;

    TargetPolicy force = RecordedNames({}, true);
    force.BackupStamp = "run";
    fs::path run = box_.home() / ".hivekit/backup/run";
    fs::path earlier = run / c.backup;
    WriteFile(earlier, "an earlier backup");
    auto r = InstallMcp(src_, c.adapter, "user", m, force, FromEnvironment());
    ASSERT_TRUE(r) << agent << ": " << r.error().message();
    fs::path kept = earlier.string() + ".1";
    EXPECT_EQ(r->Messages.front(),
              "已把 " + c.file.string() + " 中原有的 MCP server \"docs\" 备份到 " + kept.string())
        << agent;
    EXPECT_EQ(ReadFile(earlier), "an earlier backup") << agent;
    EXPECT_THAT(ReadFile(kept), HasSubstr("my-docs")) << agent;
    EXPECT_THAT(ReadFile(kept), HasSubstr("s3cret")) << agent;
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << agent;
    auto docs = c.adapter.ReadMcpServer("docs", "user");
    ASSERT_TRUE(docs && docs->has_value()) << agent;
    EXPECT_EQ((*docs)->Command, (box_.home() / ".hivekit/skillcache/mcp/kit/bin/docs").string());
  }
}

TEST(FillEnvSchemaTest, InteractiveAsksAndIgnoresTheEnvironment) {
  std::map<std::string, model::UserConfigEntry> schema = {
      {"HK_A", Entry("token", true, true)},
      {"HK_B", Entry("host", std::nullopt, true, "localhost")},
      {"HK_C", Entry("extra", std::nullopt, std::nullopt)},
      {"HK_D", Entry("level", false, std::nullopt, "info")},
  };
  ScopedEnv env;
  env.Set("HK_C", "from-env");
  hivekit::testing::FakeConsole console("s3cret\n\n\n\n");

  auto values = prompt::FillEnvSchema(schema, prompt::FromEnvironment, prompt::Terminal());
  ASSERT_TRUE(values) << values.error().message();
  EXPECT_EQ(*values, (std::map<std::string, std::string>{
                         {"HK_A", "s3cret"}, {"HK_B", "localhost"}, {"HK_D", "info"}}));
  std::string asked = console.Output();
  EXPECT_THAT(asked, HasSubstr("HK_A (token):"));
  EXPECT_THAT(asked, HasSubstr("HK_C (extra, 可选):"));
}

TEST(FillEnvSchemaTest, NonInteractiveUsesSetVariablesEvenWhenEmpty) {
  std::map<std::string, model::UserConfigEntry> schema = {
      {"HK_E", Entry("e", std::nullopt, std::nullopt, "fallback")},
      {"HK_F", Entry("f", std::nullopt, std::nullopt, "fallback")},
  };
  ScopedEnv env;
  env.Set("HK_E", "");
  env.Unset("HK_F");
  auto values = prompt::FillEnvSchema(schema, prompt::FromEnvironment, prompt::NeverAsk());
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (std::map<std::string, std::string>{{"HK_F", "fallback"}}));
}

}  // namespace
}  // namespace hivekit::installer
