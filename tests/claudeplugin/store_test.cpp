// The store's whole operations and the installer's entry points, in a sandboxed
// home with a Claude Code folder and a project folder as working directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/agent.hpp"
#include "claudeplugin/claudeplugin.hpp"
#include "claudeplugin/entry.hpp"
#include "flock/flock.hpp"
#include "logx/logx.hpp"
#include "model/model.hpp"
#include "support/agent_home.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::claudeplugin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::AgentHome;
using testsupport::PluginFolder;
using testsupport::ReadFile;
using testsupport::ScratchDir;
using testsupport::WriteFile;

// Fixture for the store tests. GoogleTest builds a new instance for each test, so no ledger,
// settings or marketplace carries over between tests. The JSON helpers read their file anew on
// every call; a value kept in a local variable is a snapshot and must be fetched again after the
// next store operation.
class PluginStoreTest : public testing::Test {
 protected:
  // Install and SetEnabled refuse to run when this folder is missing, as
  // WithoutClaudeOnlyUninstallWorks shows, so it has to exist before the first store call.
  void SetUp() override { fs::create_directories(env_.home() / ".claude"); }

  // A plugin source folder for `version` of "demo".
  fs::path Source(const std::string& version = "1.0.0") {
    // The version is part of the path, so sources for 1.0.0 and 1.1.0 can lie side by side. The
    // PluginFolder object is a temporary that is gone on return; callers use the path afterwards,
    // so the folder has to live as long as sources_.
    return PluginFolder(sources_.path() / version / "demo", "demo", version).path();
  }
  Target User(const std::string& version = "1.0.0") { return {"demo", version, "user", ""}; }
  // Only a project target carries a directory; the user target leaves that last field empty.
  Target Project(const std::string& version = "1.0.0") {
    return {"demo", version, "project", env_.project().string()};
  }
  // The path result is dereferenced unchecked and json::parse throws on text that is not JSON, so
  // the three readers are meant for files that an earlier step of the test has written.
  json Ledger() { return json::parse(ReadFile(*LedgerPath())); }
  json UserSettings() { return json::parse(ReadFile(*UserSettingsPath())); }
  json MarketplacePlugins() { return json::parse(ReadFile(*MarketplaceManifestPath()))["plugins"]; }
  fs::path VersionDir(const std::string& version) { return *PluginVersionDir("demo", version); }

  Context ctx_;
  AgentHome env_;
  ScratchDir sources_;
};

TEST_F(PluginStoreTest, InstallLeavesWhatClaudeCodeReads) {
  auto result = Install(ctx_, Source(), "demo plugin", User());
  ASSERT_TRUE(result) << result.error().message();
  const fs::path version_dir = VersionDir("1.0.0");
  const std::string settings = UserSettingsPath()->string();
  EXPECT_EQ(result->PluginID, "demo@hivekit");
  EXPECT_EQ(result->InstallPath, version_dir.string());
  // ElementsAre fixes both the number of messages and their order: files first, then the
  // marketplace declaration, then the enabling.
  EXPECT_THAT(result->Messages, ElementsAre("已放置 Plugin 实体到 " + version_dir.string(),
                                            "已声明 Marketplace hivekit -> " + settings,
                                            "已启用 demo@hivekit (user)"));

  // The copy is complete and its manifest adapted; the source is not touched.
  EXPECT_TRUE(fs::exists(version_dir / "skills/demo/SKILL.md"));
  EXPECT_TRUE(fs::exists(version_dir / "hooks/hooks.json"));
  EXPECT_EQ(ReadFile(version_dir / "agents/helper.md"), ReadFile(Source() / "agents/helper.md"));

  // The whole array is compared, so an extra entry or key fails too. The source path is relative
  // and names the version folder, which ties the entry to one version at a time; the description
  // is the third argument given to Install.
  EXPECT_EQ(MarketplacePlugins(), json::parse(R"([{"name": "demo", "source": "./plugins/demo/1.0.0",
                                                    "description": "demo plugin", "version": "1.0.0"}])"));
  // A mutable copy is needed here: operator[] on a non-const json inserts null for an absent key,
  // so a missing setting shows up as a failed comparison.
  json s = UserSettings();
  EXPECT_EQ(s["extraKnownMarketplaces"]["hivekit"]["source"],
            (json{{"source", "directory"}, {"path", MarketplaceDir()->string()}}));
  EXPECT_EQ(s["enabledPlugins"]["demo@hivekit"], true);

  json ledger = Ledger();
  EXPECT_EQ(ledger["version"], 2);
  // The ledger keeps a list of records for a plugin, with one per scope. Asserting the array first
  // stops the test before the index below is applied to some other shape, such as an object, where
  // it would throw.
  ASSERT_TRUE(ledger["plugins"]["demo@hivekit"].is_array());
  json record = ledger["plugins"]["demo@hivekit"][0];
  EXPECT_EQ(record["scope"], "user");
  EXPECT_EQ(record["installPath"], version_dir.string());
  EXPECT_EQ(record["version"], "1.0.0");
  // The time comes from the clock, so only its form is checked: UTC with whole seconds.
  // MatchesRegex must match the entire string.
  EXPECT_THAT(record["installedAt"].get<std::string>(),
              testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));

  // Inspect reads the installed state back for the same target. Its flags are joined into one
  // expectation, so a failure says that one of them is false but not which.
  auto seen = Inspect(User());
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->MarketplaceDeclared && seen->MarketplacePathCurrent && seen->LedgerRecorded &&
              seen->InstallPathExists && seen->EnabledDeclared && seen->Enabled);
  EXPECT_EQ(seen->InstallPath, version_dir.string());
}

TEST_F(PluginStoreTest, ReinstallReplacesContentAndKeepsFirstInstallTime) {
  ASSERT_TRUE(Install(ctx_, Source(), "", User()));
  json ledger = Ledger();
  // Two installs can fall within the same second, so equal times would prove nothing. An old,
  // recognizable time shows whether the second install keeps the recorded value or writes its own.
  ledger["plugins"]["demo@hivekit"][0]["installedAt"] = "2020-01-01T00:00:00Z";
  WriteFile(*LedgerPath(), ledger.dump());
  // This file exists only in the installed copy. If a reinstall merged the source into the folder
  // instead of replacing it, the file would survive.
  WriteFile(VersionDir("1.0.0") / "stale.txt", "left from before");

  auto again = Install(ctx_, Source(), "", User());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(fs::exists(VersionDir("1.0.0") / "stale.txt"));
  EXPECT_TRUE(fs::exists(VersionDir("1.0.0") / "skills/demo/SKILL.md"));
  // Already declared: no declaration message this time.
  EXPECT_THAT(again->Messages,
              ElementsAre(HasSubstr("已放置 Plugin 实体到 "), "已启用 demo@hivekit (user)"));
  json records = Ledger()["plugins"]["demo@hivekit"];
  // A second install in the same scope updates the existing record; appending would give two.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["installedAt"], "2020-01-01T00:00:00Z");
  EXPECT_NE(records[0]["lastUpdated"], "2020-01-01T00:00:00Z");

  // Re-installing from the installed folder itself (a restore pointed at the
  // store) must not delete the source before it is copied.
  auto from_itself = Install(ctx_, VersionDir("1.0.0"), "", User());
  ASSERT_TRUE(from_itself) << from_itself.error().message();
  EXPECT_TRUE(fs::exists(VersionDir("1.0.0") / "skills/demo/SKILL.md"));
}

TEST_F(PluginStoreTest, EnableAndDisable) {
  ASSERT_TRUE(Install(ctx_, Source(), "", Project()));
  // The project scope has its switch in the project's own settings file, apart from the user's
  // settings.
  const fs::path project_settings = env_.project() / ".claude/settings.json";

  auto off = SetEnabled(ctx_, false, Project());
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_THAT(off->Messages, ElementsAre("已停用 demo@hivekit (project)"));
  // Disabling stores an explicit false and keeps the key. Removing the key is what Uninstall does.
  EXPECT_EQ(json::parse(ReadFile(project_settings))["enabledPlugins"]["demo@hivekit"], false);
  EXPECT_FALSE(Inspect(Project())->Enabled);

  // Disabling again leaves the file as it is and still reports.
  WriteFile(project_settings, R"({"enabledPlugins":{"demo@hivekit":false}})");
  off = SetEnabled(ctx_, false, Project());
  ASSERT_TRUE(off);
  EXPECT_THAT(off->Messages, ElementsAre("已停用 demo@hivekit (project)"));
  // The text is compared byte for byte, so even rewriting the same JSON with other spacing would
  // fail.
  EXPECT_EQ(ReadFile(project_settings), R"({"enabledPlugins":{"demo@hivekit":false}})");

  auto on = SetEnabled(ctx_, true, Project());
  ASSERT_TRUE(on);
  EXPECT_THAT(on->Messages, ElementsAre("已启用 demo@hivekit (project)"));
  EXPECT_EQ(json::parse(ReadFile(project_settings))["enabledPlugins"]["demo@hivekit"], true);
  // The user scope was never enabled.
  EXPECT_FALSE(UserSettings().contains("enabledPlugins"));
}

// Both scopes share one copy of the plugin files and one marketplace entry. The ledger goes from
// two records to one and then to none, and only the last removal may delete what is shared.
TEST_F(PluginStoreTest, UninstallFromOneScopeKeepsTheOther) {
  ASSERT_TRUE(Install(ctx_, Source(), "", User()));
  ASSERT_TRUE(Install(ctx_, Source(), "", Project()));
  // Created by hand so that there is something for the purge to delete or keep.
  fs::create_directories(*PluginDataDir("demo"));

  // Purging is requested here although the project still has the plugin installed; the request
  // must have no effect yet and has to be repeated with the last uninstall.
  auto user = Uninstall(ctx_, true, User());
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_THAT(user->Messages,
              ElementsAre("已移除 demo@hivekit 的启用态 (user)",
                          "该 Plugin 在其它作用域仍有安装，保留 Plugin 实体与 Marketplace 条目"));
  EXPECT_FALSE(UserSettings()["enabledPlugins"].contains("demo@hivekit"));
  json records = Ledger()["plugins"]["demo@hivekit"];
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["scope"], "project");
  EXPECT_TRUE(fs::exists(VersionDir("1.0.0")));
  EXPECT_EQ(MarketplacePlugins().size(), 1u);
  EXPECT_TRUE(fs::exists(*PluginDataDir("demo")));  // purge waits for the last scope

  auto project = Uninstall(ctx_, true, Project());
  ASSERT_TRUE(project) << project.error().message();
  EXPECT_THAT(project->Messages,
              ElementsAre("已移除 demo@hivekit 的启用态 (project)",
                          "已删除 Plugin 实体 " + VersionDir("1.0.0").string(),
                          "已清理 Plugin 数据目录 " + PluginDataDir("demo")->string()));
  // The plugin's parent folder must be gone as well, not just the version folder inside it.
  EXPECT_FALSE(fs::exists(*PluginDir("demo")));
  EXPECT_FALSE(fs::exists(*PluginDataDir("demo")));
  EXPECT_TRUE(MarketplacePlugins().empty());
  // The plugin's key leaves the ledger with its last record, so no empty list stays behind.
  EXPECT_FALSE(Ledger()["plugins"].contains("demo@hivekit"));
  // The marketplace stays declared for the next plugin.
  EXPECT_TRUE(UserSettings()["extraKnownMarketplaces"].contains("hivekit"));

  // Without purging, the data folder stays.
  ASSERT_TRUE(Install(ctx_, Source(), "", User()));
  fs::create_directories(*PluginDataDir("demo"));
  ASSERT_TRUE(Uninstall(ctx_, false, User()));
  EXPECT_TRUE(fs::exists(*PluginDataDir("demo")));
}

TEST_F(PluginStoreTest, WithoutClaudeOnlyUninstallWorks) {
  ASSERT_TRUE(Install(ctx_, Source(), "", User()));
  // Renaming takes away everything stored under .claude at once. The marketplace manifest lies
  // outside it and can still be read, so the uninstall below has real work left to do.
  fs::rename(env_.home() / ".claude", env_.home() / "claude-moved");
  const std::string missing = "未检测到 ~/.claude —— 请先安装并至少运行一次 Claude Code";
  EXPECT_EQ(SetEnabled(ctx_, false, User()).error().message(), missing);
  // The plugin's files are still in the store at this point, so a copy already in place does not
  // get an install past the missing folder.
  EXPECT_EQ(Install(ctx_, Source(), "", User()).error().message(), missing);

  auto removed = Uninstall(ctx_, false, User());
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(fs::exists(VersionDir("1.0.0")));
  EXPECT_TRUE(MarketplacePlugins().empty());
  EXPECT_FALSE(fs::exists(env_.home() / ".claude"));  // nothing of Claude Code's is created
}

TEST_F(PluginStoreTest, PruningRemovesOnlyUnusedVersions) {
  auto adapter = agent::GetAdapter("claude-code");
  ASSERT_TRUE(adapter);
  // This goes through the installer's entry point and not through Install, because pruning and the
  // closing messages are added there. The manifest is read from the source folder, as the entry
  // point takes it already parsed.
  auto install = [&](const std::string& version, const std::string& scope) {
    fs::path src = Source(version);
    auto manifest = model::ParsePluginJson(ReadFile(src / ".claude-plugin/plugin.json"));
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // lambda that returns a result.
    EXPECT_TRUE(manifest) << manifest.error().message();
    return claudeplugin::InstallClaudePlugin(ctx_, src, **adapter, scope, *manifest);
  };

  // Both scopes start on 1.0.0. Upgrading the user scope moves one record to 1.1.0 and leaves the
  // project's on 1.0.0, so the old folder stays. Upgrading the project removes the last record
  // naming 1.0.0, and only then may the folder go.
  ASSERT_TRUE(install("1.0.0", "project"));
  ASSERT_TRUE(install("1.0.0", "user"));
  auto upgraded = install("1.1.0", "user");
  ASSERT_TRUE(upgraded) << upgraded.error().message();
  // The project still uses 1.0.0.
  EXPECT_TRUE(fs::exists(VersionDir("1.0.0")));
  // The marketplace holds one entry for the plugin and it follows the latest install, even while
  // another scope's record still names the older version.
  EXPECT_EQ(MarketplacePlugins()[0]["version"], "1.1.0");

  upgraded = install("1.1.0", "project");
  ASSERT_TRUE(upgraded);
  EXPECT_FALSE(fs::exists(VersionDir("1.0.0")));
  EXPECT_TRUE(fs::exists(VersionDir("1.1.0")));
  // The order shows the course of the entry point: the store's own messages, then what pruning
  // deleted, then the summary, the plugin's root folder and the restart hint.
  EXPECT_THAT(upgraded->Messages,
              ElementsAre(HasSubstr("已放置 Plugin 实体到 "), "已启用 demo@hivekit (project)",
                          "已删除 Plugin 实体 " + VersionDir("1.0.0").string(),
                          "已安装 Claude Plugin demo@hivekit 到 claude-code (project)",
                          "Plugin 根目录: " + VersionDir("1.1.0").string(),
                          "请重启 Claude Code 会话后生效（Plugin 在下一次会话启动时加载）"));
  const auto& inst = upgraded->Installation;
  EXPECT_EQ(inst.Agent, "claude-code");
  EXPECT_EQ(inst.Mode, "claude-plugin");
  EXPECT_EQ(inst.Scope, "project");
  EXPECT_EQ(inst.PluginID, "demo@hivekit");
  EXPECT_EQ(inst.Marketplace, "hivekit");
  EXPECT_EQ(upgraded->Scope, "project");
}

TEST_F(PluginStoreTest, BusyStoreLockFailsTheOperation) {
  // The result must stay alive in this scope to the end of the test, since it stands for the lock
  // that the operation below runs into.
  auto held = flock::Acquire(ctx_, *MutationLockPath(), std::chrono::milliseconds(0));
  ASSERT_TRUE(held) << held.error().message();
  // The context is cancelled before the call, so the operation gives up on the held lock without
  // the test sitting out a wait.
  auto [cancelled, cancel] = ctx_.WithCancel();
  cancel.Cancel();
  auto result = SetEnabled(cancelled, true, User());
  ASSERT_FALSE(result);
  // Only the prefix is compared; what follows the colon is the underlying cause.
  EXPECT_THAT(
      result.error().message(),
      testing::StartsWith("获取 Claude Plugin 声明写锁失败(可能有其他 hivekit 进程正在修改): "));
}

// Stops an install right after one step.
class FailAt final : public InstallObserver {
 public:
  explicit FailAt(InstallStep step) : step_(step) {}
  // The observer is told of a step once it has been carried out, so failing here leaves that
  // step's own changes to be undone as well. An empty Status means success and lets the install go
  // on.
  Status StepDone(InstallStep step) const override {
    if (step != step_) return {};
    return Fail("injected failure at " + std::to_string(static_cast<int>(step)));
  }

 private:
  InstallStep step_;
};

// Every step undone after an injected failure: files changed get their bytes
// back, files created are deleted, the new version folder is removed.
TEST_F(PluginStoreTest, FailedInstallRollsBackEachStep) {
  const fs::path user_settings = *UserSettingsPath();
  const fs::path project_settings = env_.project() / ".claude/settings.json";
  const std::string settings_text = testsupport::kClaudeSettingsJson;
  // The record of an unrelated plugin is in the ledger, so a rollback that dropped or reformatted
  // foreign entries would be noticed.
  const std::string ledger_text =
      R"({"version": 2, "plugins": {"other@elsewhere": [{"scope": "user", "installPath": "/o"}]}})";

  // The loop runs from 0 up to and including kEnable, so it relies on the steps being numbered
  // without gaps and on kEnable being the last. A step added after it would not be covered.
  for (int i = 0; i <= static_cast<int>(InstallStep::kEnable); ++i) {
    auto step = static_cast<InstallStep>(i);
    // Each round starts from the same mix: user settings and ledger exist and must get their bytes
    // back, while the project settings do not exist and must be deleted again.
    WriteFile(user_settings, settings_text);
    WriteFile(*LedgerPath(), ledger_text);
    fs::remove_all(env_.project() / ".claude");
    std::ostringstream log;
    // Rollback problems are logged and not returned, so the log is captured anew in each round and
    // must be empty at its end.
    logx::ScopedCapture capture(log, false);
    {
      FailAt failure(step);
      auto result = Install(ctx_, Source(), "", Project(), failure);
      ASSERT_FALSE(result) << i;
      EXPECT_THAT(result.error().message(), HasSubstr("injected failure at ")) << i;
    }
    EXPECT_EQ(ReadFile(user_settings), settings_text) << i;
    EXPECT_EQ(ReadFile(*LedgerPath()), ledger_text) << i;
    EXPECT_FALSE(fs::exists(project_settings)) << i;
    EXPECT_FALSE(fs::exists(VersionDir("1.0.0"))) << i;
    // The marketplace itself stays, as an empty one.
    EXPECT_TRUE(MarketplacePlugins().empty()) << i;
    EXPECT_EQ(log.str(), "") << i;  // no rollback step failed
  }
  // Nothing was left behind that blocks a clean install.
  ASSERT_TRUE(Install(ctx_, Source(), "", Project()));
}

TEST_F(PluginStoreTest, LedgerOfAnotherSchemaFailsInstallAndUndoesTheRest) {
  // Besides the version number the shape differs: the plugin maps to a single object where version
  // 2 has a list. The install must leave such a file alone.
  const std::string v1 = R"({"version": 1, "plugins": {"demo@hivekit": {"installPath": "/x"}}})";
  WriteFile(*LedgerPath(), v1);
  auto result = Install(ctx_, Source(), "", User());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "installed_plugins.json schema 版本不受支持: 期望 2，实际 1（文件 " +
                LedgerPath()->string() + "）");
  EXPECT_EQ(ReadFile(*LedgerPath()), v1);
  // There was no settings file before the install, so undoing means that none exists afterwards,
  // not even an empty one.
  EXPECT_FALSE(fs::exists(*UserSettingsPath()));
  EXPECT_FALSE(fs::exists(VersionDir("1.0.0")));
  EXPECT_TRUE(MarketplacePlugins().empty());
}

TEST_F(PluginStoreTest, SourceNameMustMatchAndIsCheckedBeforeAnyWrite) {
  ScratchDir other;
  // The folder is called "x" while its manifest says "other-name". The expected message quotes the
  // latter, so the name is taken from the manifest.
  fs::path src = PluginFolder(other.path() / "x", "other-name").path();
  auto result = Install(ctx_, src, "", User());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Plugin manifest 的 name=\"other-name\" 与资源名 \"demo\" 不一致 —— "
            "两者必须相同，否则启停与卸载会找不到目标");
  // The store lives under this folder. Its absence proves that the name was checked before
  // anything was created.
  EXPECT_FALSE(fs::exists(env_.home() / ".hivekit"));

  // The parent folder holds only "x" and has no manifest at its own root. The message ends in the
  // system's error text, so just its beginning is compared.
  result = Install(ctx_, other.path(), "", User());
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), HasSubstr("Plugin 缺少 .claude-plugin/plugin.json: open "));
}

TEST_F(PluginStoreTest, EntryPointsRefuseOtherAgentsAndCraftedNames) {
  auto cursor = agent::GetAdapter("cursor");
  ASSERT_TRUE(cursor);
  fs::path src = Source();
  auto manifest = model::ParsePluginJson(ReadFile(src / ".claude-plugin/plugin.json"));
  ASSERT_TRUE(manifest);
  auto result = claudeplugin::InstallClaudePlugin(ctx_, src, **cursor, "user", *manifest);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Claude Plugin 目前只支持 claude-code，无法安装到 cursor；"
            "若该能力也要支持其它 Agent，请另外发布 type=skill 的资源");

  // A lock file that a project shares names what gets removed: names that climb
  // out of the store are refused before anything is touched.
  fs::create_directories(env_.home() / ".ssh");
  WriteFile(env_.home() / ".ssh/id_ed25519", "secret");
  // The names cover a path that climbs several levels, the bare parent folder, a separator inside
  // the name, and a leading dot that does not climb at all. Each goes through removal with
  // purging, toggling and pruning, as each of these builds paths from the name.
  for (std::string name : {"../../../.ssh", "..", "a/b", ".ssh"}) {
    auto removed = claudeplugin::RemoveClaudePlugin(ctx_, name, "user", true);
    ASSERT_FALSE(removed) << name;
    EXPECT_THAT(removed.error().message(), HasSubstr("非法的 Plugin 名")) << name;
    auto toggled = claudeplugin::SetClaudePluginEnabled(ctx_, name, "user", false);
    ASSERT_FALSE(toggled) << name;
    auto pruned = PruneOldVersions(ctx_, name);
    ASSERT_FALSE(pruned) << name;
  }
  EXPECT_EQ(ReadFile(env_.home() / ".ssh/id_ed25519"), "secret");

  // Nothing is installed under this valid name, yet removal succeeds, so it can be repeated
  // without harm.
  auto removed = claudeplugin::RemoveClaudePlugin(ctx_, "demo", "user", false);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(removed->back(), "请重启 Claude Code 会话后生效");
}

// Pruning lists the plugin folder and deletes what no ledger record names. A
// link planted in the store must not carry that deletion into another folder.
TEST_F(PluginStoreTest, PruningNeverFollowsALinkOutOfTheStore) {
  ScratchDir outside;
  // The folder is named like a version and no ledger record mentions it, which is exactly what
  // pruning looks for. If the link were followed, it would be deleted.
  fs::create_directories(outside.path() / "1.0.0");
  WriteFile(outside.path() / "1.0.0/precious.txt", "keep");
  // Only the parent is created, because the link itself has to take the plugin folder's name.
  fs::create_directories(PluginDir("demo")->parent_path());
  fs::create_directory_symlink(outside.path(), *PluginDir("demo"));

  auto pruned = PruneOldVersions(ctx_, "demo");
  ASSERT_FALSE(pruned);
  EXPECT_THAT(pruned.error().message(), HasSubstr("拒绝删除 Marketplace 目录之外的路径"));
  EXPECT_EQ(ReadFile(outside.path() / "1.0.0/precious.txt"), "keep");

  // A link standing where a version folder would be is not taken for one.
  fs::remove(*PluginDir("demo"));
  // The remove above deletes the link and not its target, so a real folder can now take the same
  // name.
  fs::create_directories(*PluginDir("demo"));
  // No ledger exists, so 9.9.9 and 2.0.0 are both unused. Only 2.0.0 is a real folder and may be
  // deleted and reported.
  fs::create_directory_symlink(outside.path() / "1.0.0", VersionDir("9.9.9"));
  fs::create_directories(VersionDir("2.0.0"));
  pruned = PruneOldVersions(ctx_, "demo");
  ASSERT_TRUE(pruned) << pruned.error().message();
  EXPECT_THAT(*pruned, ElementsAre("已删除 Plugin 实体 " + VersionDir("2.0.0").string()));
  EXPECT_EQ(ReadFile(outside.path() / "1.0.0/precious.txt"), "keep");
  // is_symlink looks at the link itself, so this shows that the link was left in place, not just
  // that its target survived.
  EXPECT_TRUE(fs::is_symlink(VersionDir("9.9.9")));
}

}  // namespace
}  // namespace hivekit::claudeplugin
