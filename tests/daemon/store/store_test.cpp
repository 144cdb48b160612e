/*
 * Checks the daemon's on-disk state: the JSON records a Store loads and saves, the merging of
 * queued actions, and the inventory built from two lock files. The StoreTest cases open a store in
 * a scratch folder, plant or save files by name, and compare loaded values or exact bytes. A
 * missing file gives defaults, while a damaged one gives an error and keeps its content.
 * UpsertAction is tested on plain values without a store. The inventory tests write lock files
 * into a temporary home and join them with the install sources saved through the store.
 */
#include "daemon/store/store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/agent_home.hpp"
#include "support/home_sandbox.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::daemon::store {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::ScratchDir;
using testsupport::WriteFile;

// Gives each test its own scratch folder, with the store in its "state" subfolder. Open() and
// File() both spell out that subfolder, so the two must change together.
class StoreTest : public ::testing::Test {
 protected:
  // Uses EXPECT_TRUE because the ASSERT macros return without a value and so do not compile in a
  // function that returns a Store.
  Store Open() {
    auto st = Store::OpenAt(dir_.path() / "state");
    EXPECT_TRUE(st) << st.error().message();
    return *st;
  }
  // Only builds the path and creates nothing, so a test can name a file before it exists or after
  // it was removed.
  fs::path File(const char* name) { return dir_.path() / "state" / name; }

  ScratchDir dir_;
};

// A first run has no files at all. Each loader must then succeed with its record's defaults
// instead of reporting the missing file.
TEST_F(StoreTest, MissingFilesLoadDefaults) {
  Store st = Open();
  EXPECT_TRUE(fs::is_directory(st.Dir()));

  auto cs = st.LoadClientState();
  ASSERT_TRUE(cs) << cs.error().message();
  EXPECT_EQ(*cs, (ClientState{1, "", 0}));

  auto dc = st.LoadDesiredConfig();
  ASSERT_TRUE(dc) << dc.error().message();
  EXPECT_EQ(dc->SchemaVersion, 1);
  EXPECT_EQ(dc->DeviceRevision, 0);
  // No value here means no list was ever received, which differs from an empty list;
  // DesiredConfigRoundTripsByteForByte relies on the same difference.
  EXPECT_FALSE(dc->DesiredSkills.has_value());

  auto q = st.LoadActions();
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(*q, (PendingActions{1, {}}));

  auto pol = st.LoadPolicy();
  ASSERT_TRUE(pol) << pol.error().message();
  EXPECT_EQ(*pol, (Policy{1, false}));

  auto src = st.LoadInstallSources();
  ASSERT_TRUE(src) << src.error().message();
  EXPECT_EQ(*src, (InstallSources{1, {}}));

  // Loading never creates anything.
  EXPECT_TRUE(fs::is_empty(st.Dir()));
}

// A null list or map counts as empty for install sources and for an action's sources, so callers
// can iterate without a null check.
TEST_F(StoreTest, NullListsAndMapsLoadEmpty) {
  Store st = Open();
  WriteFile(File(kInstallSourcesFile), R"({"schemaVersion": 1, "sources": null})");
  // Only two members of the action are given; the absent ones must not fail the load.
  WriteFile(File(kPendingActionsFile),
            R"({"schemaVersion": 1, "actions": [{"skillName": "a", "sources": null}]})");
  // Has no schemaVersion at all, yet loads as version 1 below.
  WriteFile(File(kPolicyFile), R"({"autoUpdateInstalled": true})");

  auto src = st.LoadInstallSources();
  ASSERT_TRUE(src) << src.error().message();
  EXPECT_TRUE(src->Sources.empty());

  auto q = st.LoadActions();
  ASSERT_TRUE(q) << q.error().message();
  ASSERT_EQ(q->Actions.size(), 1u);
  EXPECT_TRUE(q->Actions[0].Sources.empty());

  auto pol = st.LoadPolicy();
  ASSERT_TRUE(pol) << pol.error().message();
  EXPECT_EQ(*pol, (Policy{1, true}));
}

TEST_F(StoreTest, AnySchemaVersionLoadsAsOneAndIsWrittenAsOne) {
  Store st = Open();
  // Version 7 is accepted and becomes 1 in memory. The unknown member "extra" is ignored on load,
  // so the save below drops it from the file.
  WriteFile(File(kClientStateFile),
            R"({"schemaVersion": 7, "lastEventId": "ev-9", "deviceRevision": 42, "extra": [1]})");
  auto cs = st.LoadClientState();
  ASSERT_TRUE(cs) << cs.error().message();
  EXPECT_EQ(*cs, (ClientState{1, "ev-9", 42}));

  ASSERT_TRUE(st.SaveClientState(*cs));
  // The whole text is compared, which fixes the member order, the two-space indent and the final
  // newline.
  EXPECT_EQ(
      ReadFile(File(kClientStateFile)),
      "{\n  \"schemaVersion\": 1,\n  \"lastEventId\": \"ev-9\",\n  \"deviceRevision\": 42\n}\n");

  // A record handed over with another version is still written as 1.
  InstallSources src{5, {{"b", "group"}, {"a", "manual"}}};
  // The record lists "b" before "a", but the file has "a" first: sources are written in key order,
  // whatever order they were given in.
  ASSERT_TRUE(st.SaveInstallSources(src));
  EXPECT_EQ(ReadFile(File(kInstallSourcesFile)),
            "{\n  \"schemaVersion\": 1,\n  \"sources\": {\n    \"a\": \"manual\",\n    \"b\": "
            "\"group\"\n  }\n}\n");
}

TEST_F(StoreTest, DesiredConfigRoundTripsByteForByte) {
  Store st = Open();
  // Null lists stay null; conflicting policies keep their member order and
  // number texts, laid out like the rest of the file.
  const std::string text = R"({
  "schemaVersion": 1,
  "deviceRevision": 12,
  "desiredSkills": [
    {
      "name": "alpha",
      "versionPolicy": "^1.2.0",
      "versionPolicyConflict": true,
      "conflictingPolicies": [
        {
          "zeta": 1.50,
          "alpha": "~1.0.0",
          "nested": {
            "b": [],
            "a": null
          }
        }
      ],
      "sources": [
        "group:dev"
      ],
      "autoInstall": true,
      "autoUpdate": false,
      "autoRemove": true
    },
    {
      "name": "beta",
      "versionPolicy": "",
      "versionPolicyConflict": false,
      "conflictingPolicies": null,
      "sources": null,
      "autoInstall": false,
      "autoUpdate": true,
      "autoRemove": false
    },
    {
      "name": "gamma",
      "versionPolicy": "latest",
      "versionPolicyConflict": false,
      "conflictingPolicies": [],
      "sources": [],
      "autoInstall": false,
      "autoUpdate": false,
      "autoRemove": false
    }
  ]
}
)";
  // The file is written by hand rather than through the store, so the loader is checked against a
  // fixed text and not against the store's own output.
  WriteFile(File(kDesiredConfigFile), text);
  auto dc = st.LoadDesiredConfig();
  ASSERT_TRUE(dc) << dc.error().message();
  ASSERT_TRUE(dc->DesiredSkills.has_value());
  ASSERT_EQ(dc->DesiredSkills->size(), 3u);
  // "beta" has null sources and "gamma" has []. They must load differently, or saving could not
  // give each its own text back.
  EXPECT_FALSE((*dc->DesiredSkills)[1].Sources.has_value());
  EXPECT_TRUE((*dc->DesiredSkills)[2].Sources.has_value());
  ASSERT_NE(dc->Find("beta"), nullptr);
  EXPECT_TRUE(dc->Find("beta")->AutoUpdate);

  // With the old file gone, the text compared next can only come from ReplaceDesiredConfig.
  fs::remove(File(kDesiredConfigFile));
  ASSERT_TRUE(st.ReplaceDesiredConfig(*dc));
  // Equality here also proves that 1.50 was not shortened to 1.5 and that "zeta" still precedes
  // "alpha" in the conflicting policy.
  EXPECT_EQ(ReadFile(File(kDesiredConfigFile)), text);

  // A config that never had a list is written with null, not []. Its schemaVersion is left at the
  // default and comes out as 1.
  DesiredConfig none;
  none.DeviceRevision = 3;
  ASSERT_TRUE(st.ReplaceDesiredConfig(none));
  EXPECT_EQ(ReadFile(File(kDesiredConfigFile)),
            "{\n  \"schemaVersion\": 1,\n  \"deviceRevision\": 3,\n  \"desiredSkills\": null\n}\n");
}

// Compares a saved queue with a literal text, then loads it back. Unlike the desired config, an
// action's sources have no null form: an empty list is written as [].
TEST_F(StoreTest, ActionsRoundTripByteForByte) {
  Store st = Open();
  PendingActions q;
  q.Actions.push_back(PendingAction{
      "a", "1.0.0", "install", {"skill_event", "config_sync"}, "automatic", "pending", 0, false});
  // This notifiedAt value does not fit in 32 bits, so the field must stay 64 bits wide through
  // saving and loading.
  q.Actions.push_back(
      PendingAction{"b", "2.0.0", "remove", {}, "disabled", "failed", 1741064767089, true});
  ASSERT_TRUE(st.SaveActions(q));
  EXPECT_EQ(ReadFile(File(kPendingActionsFile)), R"({
  "schemaVersion": 1,
  "actions": [
    {
      "skillName": "a",
      "targetVersion": "1.0.0",
      "action": "install",
      "sources": [
        "skill_event",
        "config_sync"
      ],
      "executionPolicy": "automatic",
      "status": "pending",
      "notifiedAt": 0,
      "autoRemove": false
    },
    {
      "skillName": "b",
      "targetVersion": "2.0.0",
      "action": "remove",
      "sources": [],
      "executionPolicy": "disabled",
      "status": "failed",
      "notifiedAt": 1741064767089,
      "autoRemove": true
    }
  ]
}
)");
  auto back = st.LoadActions();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, q);
}

// Three different failures: a member of the wrong type, JSON that breaks off, and a path that
// cannot be read. None may fall back to defaults, since a later save would then replace the user's
// state.
TEST_F(StoreTest, UnreadableOrCorruptFilesFailAndStayUntouched) {
  Store st = Open();
  const std::string corrupt = R"({"schemaVersion": 1, "lastEventId": 5})";
  WriteFile(File(kClientStateFile), corrupt);
  auto cs = st.LoadClientState();
  ASSERT_FALSE(cs);
  // The message must name the file, the member, the record and both the expected and the found
  // type.
  EXPECT_EQ(cs.error().message(), "解析 " + File(kClientStateFile).string() +
                                      " 失败: \"lastEventId\" of ClientState: expected a string, "
                                      "found a number");
  EXPECT_EQ(ReadFile(File(kClientStateFile)), corrupt);

  WriteFile(File(kPendingActionsFile), "{\"actions\": [");
  auto q = st.LoadActions();
  ASSERT_FALSE(q);
  // Only the start is compared, up to the file's path; the reason after it is left open.
  EXPECT_TRUE(
      q.error().message().starts_with("解析 " + File(kPendingActionsFile).string() + " 失败: "))
      << q.error().message();

  // A folder in the file's place exists but cannot be read as a file, so this must be the read
  // error (读取), neither the defaults of a missing file nor a parse error (解析).
  fs::create_directories(File(kPolicyFile));
  auto pol = st.LoadPolicy();
  ASSERT_FALSE(pol);
  EXPECT_TRUE(pol.error().message().starts_with("读取 " + File(kPolicyFile).string() + " 失败: "))
      << pol.error().message();
}

TEST_F(StoreTest, OpenAtFailsWhenTheFolderCannotBeMade) {
  // A regular file cannot have children, so creating "state" below it fails whatever rights the
  // test runs with.
  WriteFile(dir_.path() / "plain", "x");
  auto st = Store::OpenAt(dir_.path() / "plain" / "state");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(
      "创建状态目录 " + (dir_.path() / "plain" / "state").string() + " 失败: "))
      << st.error().message();
}

TEST(StoreOpen, DefaultsToTheDaemonFolderOfTheDataDirectory) {
  // Must be set up before Store::Open(), which takes no path and finds the data directory by
  // itself.
  testsupport::HomeSandbox home;
  auto st = Store::Open();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Dir(), home.DataDir() / "daemon");
  EXPECT_TRUE(fs::is_directory(home.DataDir() / "daemon"));
}

// Actions are the same when skill name, version and action kind all match. A match merges in
// place: sources are united, the higher policy wins and autoRemove stays true once set. Anything
// else is appended.
TEST(UpsertAction, MergesByKey) {
  // The empty source is deliberate: merging drops it, while the cases that append another action
  // expect this entry back unchanged, empty source included. The finished status and 1234 show
  // whether the state was reset.
  const PendingAction queued{"a",      "1.0.0",     "install", {"skill_event", ""},
                             "manual", "succeeded", 1234,      true};
  struct Case {
    const char* name;
    PendingAction incoming;
    std::vector<PendingAction> want;
  };
  const Case cases[] = {
      {"finished action planned again runs again",
       {"a", "1.0.0", "install", {"config_sync"}, "automatic", "", 0, false},
       {{"a",
         "1.0.0",
         "install",
         {"skill_event", "config_sync"},
         "automatic",
         "pending",
         0,
         true}}},
      {"lower policy and false autoRemove change nothing",
       {"a", "1.0.0", "install", {"skill_event"}, "disabled", "pending", 0, false},
       {{"a", "1.0.0", "install", {"skill_event"}, "manual", "pending", 0, true}}},
      {"unknown policy ranks lowest",
       {"a", "1.0.0", "install", {}, "sometimes", "pending", 0, false},
       {{"a", "1.0.0", "install", {"skill_event"}, "manual", "pending", 0, true}}},
      {"non-pending status leaves status and notifiedAt",
       {"a", "1.0.0", "install", {"startup_check"}, "manual", "running", 0, false},
       {{"a",
         "1.0.0",
         "install",
         {"skill_event", "startup_check"},
         "manual",
         "succeeded",
         1234,
         true}}},
      {"other version is another action",
       {"a", "1.1.0", "install", {"config_sync"}, "automatic", "", 0, false},
       {queued, {"a", "1.1.0", "install", {"config_sync"}, "automatic", "pending", 0, false}}},
      {"other action kind is another action",
       {"a", "1.0.0", "update", {"config_sync"}, "automatic", "", 0, false},
       {queued, {"a", "1.0.0", "update", {"config_sync"}, "automatic", "pending", 0, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh queue holding just the finished action, so no case sees
    // another's result.
    PendingActions q{1, {queued}};
    EXPECT_EQ(UpsertAction(q, c.incoming).Actions, c.want);
  }
}

// Covers entries that have not succeeded: one still pending, one failed.
TEST(UpsertAction, PendingOrAnnouncedActionKeepsItsState) {
  PendingActions q{1,
                   {{"a", "1.0.0", "update", {"skill_event"}, "manual", "pending", 99, false},
                    {"b", "1.0.0", "remove", {"config_sync"}, "disabled", "failed", 0, false}}};
  // An empty status asks for pending, which the entry already is, so notifiedAt stays 99 instead
  // of going back to 0. The repeated source is not added twice.
  q = UpsertAction(q, {"a", "1.0.0", "update", {"skill_event"}, "manual", "", 0, false});
  // A failed action becomes pending again, and the merge raises disabled to automatic and
  // autoRemove to true.
  q = UpsertAction(q, {"b", "1.0.0", "remove", {"config_sync"}, "automatic", "", 0, true});
  ASSERT_EQ(q.Actions.size(), 2u);
  EXPECT_EQ(
      q.Actions[0],
      (PendingAction{"a", "1.0.0", "update", {"skill_event"}, "manual", "pending", 99, false}));
  EXPECT_EQ(
      q.Actions[1],
      (PendingAction{"b", "1.0.0", "remove", {"config_sync"}, "automatic", "pending", 0, true}));
}

// "shared" is in both lock files and the user's entry wins: version 2.0.0 and type plugin, not
// 1.0.0 and skill. Disabled entries are left out, whichever file they are in.
TEST(LoadInventory, MergesProjectAndUserLockFiles) {
  testsupport::AgentHome env;
  WriteFile(env.project() / "hivekit-lock.json", R"({
  "version": 2,
  "resources": {
    "shared": {"type": "skill", "version": "1.0.0"},
    "proj-only": {"type": "mcp", "version": "0.1.0"},
    "proj-off": {"type": "skill", "version": "3.0.0", "disabled": true}
  }
})");
  WriteFile(env.home() / ".hivekit" / "lock.json", R"({
  "version": 2,
  "resources": {
    "shared": {"type": "plugin", "version": "2.0.0", "source": {"type": "server"}},
    "mine": {"type": "skill", "version": "1.2.3", "source": {"type": "local", "path": "/x"}},
    "blank": {"type": "", "version": "0.0.1"},
    "user-off": {"type": "skill", "version": "1.0.0", "disabled": true}
  }
})");
  auto st = Store::OpenAt(env.home() / ".hivekit" / "daemon");
  ASSERT_TRUE(st) << st.error().message();
  // Three cases: "mine" takes its recorded "group", "blank" has an empty source and becomes
  // "manual", and "gone" is in no lock file, so it must not appear in the inventory.
  ASSERT_TRUE(st->SaveInstallSources({1, {{"mine", "group"}, {"blank", ""}, {"gone", "group"}}}));

  auto inv = st->LoadInventory();
  ASSERT_TRUE(inv) << inv.error().message();
  // Only a registry source is the registry's: a local one (or none) is not.
  std::map<std::string, InstalledSkill> want = {
      {"shared", {"shared", "2.0.0", "plugin", "user", "manual", true}},
      {"proj-only", {"proj-only", "0.1.0", "mcp", "project", "manual", false}},
      {"mine", {"mine", "1.2.3", "skill", "user", "group", false}},
      {"blank", {"blank", "0.0.1", "", "user", "manual", false}},
  };
  EXPECT_EQ(inv->Items, want);
  EXPECT_TRUE(inv->Has("mine"));
  EXPECT_FALSE(inv->Has("proj-off"));
}

// A broken lock file costs only its own entries, while broken install sources fail the whole load.
TEST(LoadInventory, SkipsUnreadableLockFilesButNotInstallSources) {
  testsupport::AgentHome env;
  WriteFile(env.project() / "hivekit-lock.json", "{not json");
  WriteFile(env.home() / ".hivekit" / "lock.json",
            R"({"version": 2, "resources": {"a": {"type": "skill", "version": "1.0.0"}}})");
  auto st = Store::OpenAt(env.home() / ".hivekit" / "daemon");
  ASSERT_TRUE(st) << st.error().message();

  auto inv = st->LoadInventory();
  ASSERT_TRUE(inv) << inv.error().message();
  EXPECT_EQ(inv->Items.size(), 1u);
  EXPECT_TRUE(inv->Has("a"));

  // Valid JSON, but a list where an object is expected. The load above succeeded with this file
  // missing, so only its content makes this one fail.
  WriteFile(st->Dir() / kInstallSourcesFile, "[]");
  EXPECT_FALSE(st->LoadInventory());
}

}  // namespace
}  // namespace hivekit::daemon::store
