// The store's files one by one: target validation, the ledger, the settings
// sections, the marketplace manifest and the adapted plugin manifest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "claudeplugin/claudeplugin.hpp"
#include "support/agent_home.hpp"
#include "support/home_sandbox.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::claudeplugin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;
using testsupport::HomeSandbox;
using testsupport::ReadFile;
using testsupport::ScratchDir;
using testsupport::WriteFile;

// 2025-01-31T08:00:00Z
const SystemTime kJan31 =
    std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + std::chrono::hours{8};
// One day later, so that an update's lastUpdated (2025-02-01) can be told from the installedAt of
// the first write.
const SystemTime kFeb1 = kJan31 + std::chrono::hours{24};

// A user-scope target has no project directory, hence the empty last field.
Target UserTarget(std::string name = "demo", std::string version = "1.0.0") {
  return Target{std::move(name), std::move(version), "user", ""};
}

TEST(ValidateTest, Targets) {
  struct Case {
    Target target;
    bool version_required;
    std::string error;  // empty: valid
  };
  // version_required only decides whether an empty version passes; one that is given is checked
  // either way, so "../1" fails even where it is optional. A name may contain dots, dashes and
  // underscores, but not start with a dash, hold a slash or be "..". The project scope is valid
  // only with a directory.
  const Case cases[] = {
      {{"demo", "1.0.0-beta.1", "user", ""}, true, ""},
      {{"a_b.c-d", "", "project", "/p"}, false, ""},
      {{"-x", "1.0.0", "user", ""}, true, "非法的 Plugin 名: \"-x\""},
      {{"../x", "1.0.0", "user", ""}, true, "非法的 Plugin 名: \"../x\""},
      {{"a/b", "", "user", ""}, false, "非法的 Plugin 名: \"a/b\""},
      {{"..", "", "user", ""}, false, "非法的 Plugin 名: \"..\""},
      {{"", "", "user", ""}, false, "非法的 Plugin 名: \"\""},
      {{"demo", "1.0+1", "user", ""}, true, "非法的版本号: \"1.0+1\""},
      {{"demo", "", "user", ""}, true, "非法的版本号: \"\""},
      {{"demo", "../1", "user", ""}, false, "非法的版本号: \"../1\""},
      {{"demo", "", "global", ""}, false, "不支持的作用域: \"global\""},
      {{"demo", "", "project", ""}, false, "project 作用域必须提供项目目录"},
  };
  for (const auto& c : cases) {
    auto st = Validate(c.target, c.version_required);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.target.Name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.target.Name;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

// Everything lies under the home directory except the settings of a project target, which belong
// to that project. The data folder joins the plugin name and "hivekit" with a dash, while the
// plugin id joins them with "@".
TEST(PathsTest, LayoutUnderHome) {
  HomeSandbox home;
  const fs::path h = home.path();
  EXPECT_EQ(*MarketplaceDir(), h / ".hivekit/claude-marketplace");
  EXPECT_EQ(*MarketplaceManifestPath(),
            h / ".hivekit/claude-marketplace/.claude-plugin/marketplace.json");
  EXPECT_EQ(*PluginVersionDir("demo", "1.0.0"),
            h / ".hivekit/claude-marketplace/plugins/demo/1.0.0");
  EXPECT_EQ(*LedgerPath(), h / ".claude/plugins/installed_plugins.json");
  EXPECT_EQ(*PluginDataDir("demo"), h / ".claude/plugins/data/demo-hivekit");
  EXPECT_EQ(*SettingsPath(UserTarget()), h / ".claude/settings.json");
  EXPECT_EQ(*SettingsPath(Target{"demo", "", "project", "/work/app"}),
            "/work/app/.claude/settings.json");
  EXPECT_EQ(*MutationLockPath(), h / ".hivekit/claude-plugin.lock");
  EXPECT_EQ(PluginID("demo"), "demo@hivekit");
}

// --- ledger ---

class LedgerTest : public testing::Test {
 protected:
  // Must be declared before ledger_, whose initializer asks it for the path. The ledger file does
  // not exist until a test creates it.
  ScratchDir tmp_;
  fs::path ledger_ = tmp_.path() / "installed_plugins.json";
};

// With no file there yet, the upsert creates one. The comparison is on the exact text, so it also
// fixes indentation, member order and the final line feed. Both timestamps are equal on a first
// install, and a user record has no projectPath.
TEST_F(LedgerTest, FirstUpsertCreatesVersionTwoLedger) {
  ASSERT_TRUE(UpsertLedgerEntry(ledger_, "/m/plugins/demo/1.0.0", kJan31, UserTarget()));
  EXPECT_EQ(ReadFile(ledger_), R"({
  "version": 2,
  "plugins": {
    "demo@hivekit": [
      {
        "scope": "user",
        "installPath": "/m/plugins/demo/1.0.0",
        "version": "1.0.0",
        "installedAt": "2025-01-31T08:00:00Z",
        "lastUpdated": "2025-01-31T08:00:00Z"
      }
    ]
  }
}
)");
}

// A record is identified by plugin id, scope and project path together. Three targets therefore
// give three records under one id, and a later upsert for one of them must not touch the others.
TEST_F(LedgerTest, UpsertKeepsInstalledAtAndSeparatesScopesAndProjects) {
  Target project_a{"demo", "1.0.0", "project", "/work/a"};
  Target project_b{"demo", "1.0.0", "project", "/work/b"};
  ASSERT_TRUE(UpsertLedgerEntry(ledger_, "/v1", kJan31, UserTarget()));
  ASSERT_TRUE(UpsertLedgerEntry(ledger_, "/v1", kJan31, project_a));
  ASSERT_TRUE(UpsertLedgerEntry(ledger_, "/v1", kJan31, project_b));
  // Same id and scope as the first record, so it is rewritten in its place: path, version and
  // lastUpdated change to the new values while installedAt stays at January 31.
  ASSERT_TRUE(UpsertLedgerEntry(ledger_, "/v2", kFeb1, UserTarget("demo", "2.0.0")));

  json records = json::parse(ReadFile(ledger_))["plugins"]["demo@hivekit"];
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["installPath"], "/v2");
  EXPECT_EQ(records[0]["version"], "2.0.0");
  EXPECT_EQ(records[0]["installedAt"], "2025-01-31T08:00:00Z");
  EXPECT_EQ(records[0]["lastUpdated"], "2025-02-01T08:00:00Z");
  EXPECT_FALSE(records[0].contains("projectPath"));
  EXPECT_EQ(records[1]["projectPath"], "/work/a");
  EXPECT_EQ(records[2]["projectPath"], "/work/b");

  // The result tells whether records of the plugin remain afterwards, not whether something was
  // removed. It is true while user or project b is left, and false once the last one goes.
  EXPECT_TRUE(*RemoveLedgerEntry(ledger_, project_a));  // user and project b remain
  EXPECT_TRUE(*RemoveLedgerEntry(ledger_, UserTarget()));
  EXPECT_FALSE(*RemoveLedgerEntry(ledger_, project_b));
  // Removing the last record also drops the id itself, so no empty list stays behind.
  EXPECT_FALSE(json::parse(ReadFile(ledger_))["plugins"].contains("demo@hivekit"));
  EXPECT_FALSE(*RemoveLedgerEntry(ledger_, project_b));  // absent id: nothing remains
}

// Claude Code writes members the program does not know; they survive every edit
// with their values (number texts included), in their places.
TEST_F(LedgerTest, RoundTripKeepsWhatItDoesNotKnow) {
  // Odd number spellings such as 1.50 and 1e3 are here on purpose: parsing and printing them again
  // as numbers could change their text without changing their value.
  const std::string other = R"([
      {"scope": "user", "installPath": "/cc/other/1.2.0", "version": "1.2.0",
       "installedAt": "2024-12-01T10:00:00.000Z", "lastUpdated": "2024-12-02T10:00:00.000Z",
       "gitCommitSha": "9f1c2e", "isLocal": false, "weight": 1.50, "big": 1e3,
       "entryDeclarations": {"skills": ["a", "b"], "note": "x<y & \u00e9"}}
    ])";
  const std::string text = R"({
  "version": 2,
  "lastSync": "2025-01-01T00:00:00Z",
  "plugins": {
    "other@claude-plugins-official": )" +
                           other + R"(,
    "demo@hivekit": [
      {"scope": "local", "installPath": "/x", "projectPath": "/work/x", "custom": [1, 2]},
      {"scope": "user", "installPath": "/old", "version": "0.9.0", "installedAt": "2024-01-01T00:00:00Z",
       "lastUpdated": "2024-01-02T00:00:00Z", "entryDeclarations": {"commands": {"run": "./run.md"}},
       "gitCommitSha": null}
    ]
  },
  "extra": {"nested": [true, null, -0.25]}
})";
  WriteFile(ledger_, text);
  json before = json::parse(text);

  ASSERT_TRUE(UpsertLedgerEntry(ledger_, "/new", kFeb1, UserTarget()));
  std::string written = ReadFile(ledger_);
  json after = json::parse(written);

  EXPECT_EQ(after["lastSync"], before["lastSync"]);
  EXPECT_EQ(after["extra"], before["extra"]);
  EXPECT_EQ(after["plugins"]["other@claude-plugins-official"],
            before["plugins"]["other@claude-plugins-official"]);
  // The first record has scope "local", so a user target must pass over it and change only the
  // second one.
  EXPECT_EQ(after["plugins"]["demo@hivekit"][0], before["plugins"]["demo@hivekit"][0]);
  json mine = after["plugins"]["demo@hivekit"][1];
  json expected = before["plugins"]["demo@hivekit"][1];
  // Build the expectation from the old record and replace just the three members an upsert owns;
  // anything else that differs, a lost null included, fails the comparison.
  expected["installPath"] = "/new";
  expected["version"] = "1.0.0";
  expected["lastUpdated"] = "2025-02-01T08:00:00Z";
  EXPECT_EQ(mine, expected);  // installedAt, entryDeclarations and gitCommitSha kept
  // Looked up in the raw text, because parsed values compare equal for 1.50 and 1.5 and would hide
  // a rewritten number.
  EXPECT_THAT(written, HasSubstr("1.50"));
  EXPECT_THAT(written, HasSubstr("1e3"));
  // Member order as Claude Code wrote it.
  EXPECT_LT(written.find("\"lastSync\""), written.find("\"plugins\""));
  // The order is also read from the text, since nlohmann's default json type sorts object keys
  // when parsing.
  EXPECT_LT(written.find("\"plugins\""), written.find("\"extra\""));
  EXPECT_LT(written.find("other@claude-plugins-official"), written.find("demo@hivekit"));

  // The ledger does hold a plugin called "other", but from another marketplace; the id looked for
  // here is "other@hivekit". Finding nothing must leave the file byte for byte as it was.
  ASSERT_FALSE(*RemoveLedgerEntry(ledger_, Target{"other", "", "user", ""}));  // not ours: absent
  EXPECT_EQ(ReadFile(ledger_), written);
  ASSERT_TRUE(*RemoveLedgerEntry(ledger_, UserTarget()));  // the "local" record remains
  after = json::parse(ReadFile(ledger_));
  EXPECT_EQ(after["plugins"]["other@claude-plugins-official"],
            before["plugins"]["other@claude-plugins-official"]);
  EXPECT_EQ(after["plugins"]["demo@hivekit"], json::array({before["plugins"]["demo@hivekit"][0]}));
  EXPECT_EQ(after["extra"], before["extra"]);
}

TEST_F(LedgerTest, UndecodableLedgerIsLeftUntouched) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The marker that the error must carry when the file cannot be decoded. It applies to broken
  // syntax and to a wrong type at any level checked here: the root, the version, a plugin's value,
  // a record or its scope. An empty ledger counts as broken too, unlike an empty settings file.
  // Only the unsupported version has its own message.
  const std::string not_changed = "失败(文件未被修改)";
  const Case cases[] = {
      {"{\"version\": 2, \"plugins\": ", not_changed},
      {"", not_changed},
      {"[]", not_changed},
      {R"({"version": "2", "plugins": {}})", not_changed},
      {R"({"version": 2, "plugins": {"x@y": {"scope": "user", "installPath": "/p"}}})",
       not_changed},
      {R"({"version": 2, "plugins": {"x@y": [{"scope": 5}]}})", not_changed},
      {R"({"version": 2, "plugins": {"demo@hivekit": ["user"]}})", not_changed},
      {R"({"version": 1, "plugins": {"demo@hivekit": {"installPath": "/p"}}})",
       "installed_plugins.json schema 版本不受支持: 期望 2，实际 1（文件 "},
  };
  // Both the upsert and the removal must refuse each text, even where the malformed part belongs
  // to the unrelated id x@y. The file is compared once after both calls, which covers them
  // together.
  for (const auto& c : cases) {
    WriteFile(ledger_, c.text);
    auto upsert = UpsertLedgerEntry(ledger_, "/p", kJan31, UserTarget());
    ASSERT_FALSE(upsert) << c.text;
    EXPECT_THAT(upsert.error().message(), HasSubstr(c.error)) << c.text;
    auto removed = RemoveLedgerEntry(ledger_, UserTarget());
    ASSERT_FALSE(removed) << c.text;
    EXPECT_EQ(ReadFile(ledger_), c.text);
  }
}

// --- settings ---

class SettingsTest : public testing::Test {
 protected:
  // Must come before settings_, which is built from its path.
  ScratchDir tmp_;
  fs::path settings_ = tmp_.path() / ".claude" / "settings.json";
};

TEST_F(SettingsTest, SectionsChangeAndEverythingElseStays) {
  WriteFile(settings_, testsupport::kClaudeSettingsJson);
  json before = json::parse(testsupport::kClaudeSettingsJson);

  // Each of these edits returns whether it had to change the file, so true here means that the
  // section was added.
  EXPECT_TRUE(*EnsureMarketplaceDeclared(settings_, "/m"));
  EXPECT_TRUE(*SetPluginEnabled(settings_, "demo@hivekit", true));
  std::string text = ReadFile(settings_);
  json after = json::parse(text);
  // Checks every member the file had before, which works only because the sample text has neither
  // of the two sections added above.
  for (const auto& [key, value] : before.items()) EXPECT_EQ(after[key], value) << key;
  EXPECT_EQ(after["extraKnownMarketplaces"],
            json::parse(R"({"hivekit": {"source": {"source": "directory", "path": "/m"}}})"));
  EXPECT_EQ(after["enabledPlugins"], json::parse(R"({"demo@hivekit": true})"));
  // Top-level keys ascending; the file ends with one line feed.
  EXPECT_LT(text.find("\"$schema\""), text.find("\"enabledPlugins\""));
  EXPECT_LT(text.find("\"env\""), text.find("\"extraKnownMarketplaces\""));
  EXPECT_LT(text.find("\"hooks\""), text.find("\"model\""));
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");

  EXPECT_EQ(PluginEnabled(settings_, "demo@hivekit")->Value, true);
  // An absent plugin is not an error: the read succeeds with Present false, which keeps "never
  // set" apart from "set to false".
  EXPECT_FALSE(PluginEnabled(settings_, "other@hivekit")->Present);
  EXPECT_TRUE(*RemovePluginEnabled(settings_, "demo@hivekit"));
  // A second removal finds nothing and reports false instead of failing.
  EXPECT_FALSE(*RemovePluginEnabled(settings_, "demo@hivekit"));
  EXPECT_FALSE(PluginEnabled(settings_, "demo@hivekit")->Present);
}

TEST_F(SettingsTest, NoRewriteWhenAlreadyAsWanted) {
  // The user's own formatting and key order stay when nothing has to change.
  const std::string text =
      "{\"enabledPlugins\":{\"demo@hivekit\":false},  \"extraKnownMarketplaces\": {\"hivekit\": "
      "{\"source\": {\"path\": \"/m\", \"source\": \"directory\"}}}, \"a\": 1}";
  WriteFile(settings_, text);
  // The stored declaration lists "path" before "source", yet counts as the wanted one: values are
  // compared, not text. If any of these three calls rewrote the file, its compact layout would be
  // lost and the text comparison below would fail.
  EXPECT_FALSE(*EnsureMarketplaceDeclared(settings_, "/m"));
  EXPECT_FALSE(*SetPluginEnabled(settings_, "demo@hivekit", false));
  EXPECT_FALSE(*RemovePluginEnabled(settings_, "other@hivekit"));
  EXPECT_EQ(ReadFile(settings_), text);
  // A declaration pointing elsewhere is replaced.
  EXPECT_TRUE(*EnsureMarketplaceDeclared(settings_, "/elsewhere"));
}

TEST_F(SettingsTest, MissingOrEmptyFileReadsAsEmptyObject) {
  // Neither the file nor a value exists yet, and reading still succeeds. The empty file written
  // next is then treated like {}, so the enabling call can start the section from nothing.
  EXPECT_FALSE(PluginEnabled(settings_, "demo@hivekit")->Present);
  WriteFile(settings_, "");
  EXPECT_TRUE(*SetPluginEnabled(settings_, "demo@hivekit", false));
  EXPECT_EQ(ReadFile(settings_),
            "{\n  \"enabledPlugins\": {\n    \"demo@hivekit\": false\n  }\n}\n");
}

TEST_F(SettingsTest, UndecodableFileOrSectionIsLeftUntouched) {
  struct Case {
    std::string text;
    bool declare_fails;  // EnsureMarketplaceDeclared refuses the file
    bool enable_fails;   // SetPluginEnabled and RemovePluginEnabled refuse it
    std::string error;
  };
  // Each function decodes only the section it edits. A bad enabledPlugins therefore stops enabling
  // and removing, and a bad extraKnownMarketplaces stops the declaration; text that is no JSON
  // object stops them all. A false flag means that the function is not tried on that text.
  const Case cases[] = {
      {"{\"model\": ", true, true, "失败(文件未被修改)"},
      {"[1]", true, true, "失败(文件未被修改)"},
      {R"({"enabledPlugins": ["demo@hivekit"]})", false, true, "解析 enabledPlugins 字段: "},
      {R"({"extraKnownMarketplaces": "hivekit"})", true, false,
       "解析 extraKnownMarketplaces 字段: "},
  };
  for (const auto& c : cases) {
    if (c.declare_fails) {
      WriteFile(settings_, c.text);
      auto declared = EnsureMarketplaceDeclared(settings_, "/m");
      ASSERT_FALSE(declared) << c.text;
      EXPECT_THAT(declared.error().message(), HasSubstr(c.error)) << c.text;
      EXPECT_EQ(ReadFile(settings_), c.text);
    }
    if (c.enable_fails) {
      // Written again, so that this half starts from the case's own text whatever the first half
      // did.
      WriteFile(settings_, c.text);
      auto enabled = SetPluginEnabled(settings_, "demo@hivekit", true);
      ASSERT_FALSE(enabled) << c.text;
      EXPECT_THAT(enabled.error().message(), HasSubstr(c.error)) << c.text;
      EXPECT_FALSE(RemovePluginEnabled(settings_, "demo@hivekit")) << c.text;
      EXPECT_EQ(ReadFile(settings_), c.text);
    }
  }
  // The section is a proper object here and only the plugin's own value has the wrong type, so the
  // error names the plugin rather than the section.
  WriteFile(settings_, R"({"enabledPlugins": {"demo@hivekit": "yes"}})");
  auto state = PluginEnabled(settings_, "demo@hivekit");
  ASSERT_FALSE(state);
  EXPECT_THAT(state.error().message(), HasSubstr("解析 demo@hivekit 的启用态: "));
}

// --- marketplace manifest ---

TEST(MarketplaceManifestTest, EntriesSortedAndReplaced) {
  // The marketplace functions take no path and find their files under the home directory, so the
  // sandbox has to exist before the first call.
  HomeSandbox home;
  ASSERT_TRUE(EnsureMarketplaceLayout());
  const fs::path manifest = *MarketplaceManifestPath();
  EXPECT_EQ(ReadFile(manifest),
            "{\n  \"name\": \"hivekit\",\n  \"owner\": {\n    \"name\": \"hivekit\"\n  },\n"
            "  \"plugins\": []\n}\n");
  // Added in reverse order to show the sorting. The empty description is left out of the entry, as
  // the expected zeta shows, and the second alpha replaces the first instead of standing beside
  // it.
  ASSERT_TRUE(UpsertMarketplaceEntry("zeta", "1.0.0", ""));
  ASSERT_TRUE(UpsertMarketplaceEntry("alpha", "1.0.0", "first"));
  ASSERT_TRUE(UpsertMarketplaceEntry("alpha", "2.0.0", "second"));
  EXPECT_EQ(json::parse(ReadFile(manifest))["plugins"], json::parse(R"([
    {"name": "alpha", "source": "./plugins/alpha/2.0.0", "description": "second", "version": "2.0.0"},
    {"name": "zeta", "source": "./plugins/zeta/1.0.0", "version": "1.0.0"}
  ])"));
  // Were the manifest reset here, removing zeta would leave no plugins; the count of 1 below shows
  // that alpha is still there.
  ASSERT_TRUE(EnsureMarketplaceLayout());  // an existing manifest stays
  ASSERT_TRUE(RemoveMarketplaceEntry("zeta"));
  EXPECT_EQ(json::parse(ReadFile(manifest))["plugins"].size(), 1u);

  // "plugins" is an object where a list is needed, so the upsert must refuse and keep the file.
  WriteFile(manifest, R"({"plugins": {"alpha": 1}})");
  auto st = UpsertMarketplaceEntry("beta", "1.0.0", "");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("失败(文件未被修改)"));
  EXPECT_EQ(ReadFile(manifest), R"({"plugins": {"alpha": 1}})");
}

// --- adapted plugin manifest ---

TEST(AdaptManifestTest, Cases) {
  struct Case {
    std::string members;   // the manifest's members after name and version
    std::string expected;  // those members afterwards; empty: file not rewritten
  };
  // Two changes are expected. Entries naming ./agents or hooks/hooks.json are dropped, also when
  // spelled with backslashes, and a member with nothing left disappears. Bare relative paths gain
  // "./", so "cmd" becomes "./cmd", while entries starting with "./", "../", "~", "/" or a
  // variable, and empty ones, stay. Inline hooks, a list holding a non-string and mcpServers are
  // left as they are.
  const Case cases[] = {
      {R"("skills": "skills", "agents": "./agents", "hooks": ["hooks/hooks.json", "extra/hooks.json"])",
       R"({"skills": "./skills", "hooks": ["./extra/hooks.json"]})"},
      {R"("hooks": "./hooks/hooks.json")", "{}"},
      {R"("hooks": ".\\hooks\\hooks.json", "commands": ["cmd", "./a", "../b", "${CLAUDE_PLUGIN_ROOT}/c", "~/d", "/e", ""])",
       R"({"commands": ["./cmd", "./a", "../b", "${CLAUDE_PLUGIN_ROOT}/c", "~/d", "/e", ""]})"},
      {R"("hooks": {"PreToolUse": []}, "skills": ["./s", 3], "mcpServers": "mcp.json")", ""},
      {R"("skills": "./skills", "commands": ["./c"])", ""},
  };
  for (const auto& c : cases) {
    ScratchDir tmp;
    std::string text = R"({"name": "demo", "version": "1.0.0", )" + c.members + "}";
    WriteFile(tmp.path() / ".claude-plugin/plugin.json", text);
    ASSERT_TRUE(AdaptManifestForClaude(tmp.path())) << c.members;
    std::string out = ReadFile(tmp.path() / ".claude-plugin/plugin.json");
    // Nothing to adapt means that the bytes must be the same, not merely the parsed values.
    if (c.expected.empty()) {
      EXPECT_EQ(out, text) << c.members;
      continue;
    }
    // The table lists only the members under test; name and version are added because adapting
    // must keep them.
    json want = json::parse(c.expected);
    want["name"] = "demo";
    want["version"] = "1.0.0";
    EXPECT_EQ(json::parse(out), want) << c.members;
  }
}

}  // namespace
}  // namespace hivekit::claudeplugin
