#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/reconcile/reconcile.hpp"
#include "fakes.hpp"

namespace hivekit::daemon::reconcile {
namespace {

using store::DesiredConfig;
using store::DesiredSkill;
using store::InstalledSkill;
using store::LocalInventory;
using store::PendingAction;
using testing::FakeRegistry;

// Entries are keyed by name, so a repeated name keeps the last item.
LocalInventory Inventory(std::vector<InstalledSkill> items) {
  LocalInventory inv;
  for (auto& i : items) inv.Items.insert_or_assign(i.Name, i);
  return inv;
}

DesiredSkill Desired(std::string name, std::string policy, bool auto_remove = false) {
  DesiredSkill d;
  d.Name = std::move(name);
  d.VersionPolicy = std::move(policy);
  d.AutoRemove = auto_remove;
  return d;
}

// Always sets a list, even an empty one, whereas a default DesiredConfig holds none; the removal
// test relies on that difference.
DesiredConfig Config(std::vector<DesiredSkill> skills) {
  DesiredConfig c;
  c.DesiredSkills = std::move(skills);
  return c;
}

// Planned actions have an empty status, a zero notification time and exactly one source.
PendingAction Action(std::string name, std::string version, std::string action, std::string source,
                     std::string policy, bool auto_remove = false) {
  return PendingAction{std::move(name),
                       std::move(version),
                       std::move(action),
                       {std::move(source)},
                       std::move(policy),
                       "",
                       0,
                       auto_remove};
}

TEST(PlanSkillEvent, DecidesFromInventoryAndDesiredPolicy) {
  const LocalInventory inv = Inventory({
      {"inst", "1.0.0", "skill", "user", "group"},
      {"odd", "dev", "skill", "user", "manual"},
      {"own", "1.0.0", "skill", "user", "group", /*FromRegistry=*/false},
  });
  const DesiredConfig desired =
      Config({Desired("inst", "^1.0.0"), Desired("want", "~2.1.0"), Desired("own", "^1.0.0")});
  struct Case {
    const char* name;
    std::string skill, version;
    std::optional<PendingAction> want;
  };
  const Case cases[] = {
      {"neither installed nor desired", "stranger", "1.0.0", std::nullopt},
      {"outside the desired policy", "inst", "2.0.0", std::nullopt},
      {"not newer than installed", "inst", "1.0.0", std::nullopt},
      {"older than installed", "inst", "0.9.0", std::nullopt},
      {"installed version not comparable", "odd", "1.0.0", std::nullopt},
      {"desired and installed: automatic update", "inst", "1.4.0",
       Action("inst", "1.4.0", "update", "skill_event", "automatic")},
      {"desired only: automatic install", "want", "2.1.3",
       Action("want", "2.1.3", "install", "skill_event", "automatic")},
      {"desired only, policy rejects", "want", "2.2.0", std::nullopt},
      {"installed from a local folder or git", "own", "1.4.0", std::nullopt},
  };
  Reconciler rec(std::make_shared<FakeRegistry>());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rec.PlanSkillEvent(c.skill, c.version, inv, desired), c.want);
  }
  // Installed but not desired: the user is asked.
  EXPECT_EQ(rec.PlanSkillEvent("inst", "3.0.0", inv, DesiredConfig{}),
            Action("inst", "3.0.0", "update", "skill_event", "manual"));
  EXPECT_EQ(rec.PlanSkillEvent("own", "3.0.0", inv, DesiredConfig{}), std::nullopt);
}

TEST(PlanInstalledUpdates, ScansSkillsAndPluginsWithAKnownLatest) {
  const LocalInventory inv = Inventory({
      {"skill", "1.0.0", "skill", "user", "group"},
      {"plugin", "1.0.0", "plugin", "user", "manual"},
      {"untyped", "1.0.0", "", "project", "manual"},
      {"mcp", "1.0.0", "mcp", "user", "group"},
      {"blank-latest", "1.0.0", "skill", "user", "group"},
      {"current", "2.0.0", "skill", "user", "group"},
      {"local", "1.0.0", "skill", "user", "manual", /*FromRegistry=*/false},
  });
  const std::map<std::string, std::string> latest = {
      {"skill", "1.1.0"},   {"plugin", "2.0.0"},  {"untyped", "1.0.1"}, {"mcp", "9.0.0"},
      {"blank-latest", ""}, {"current", "2.0.0"}, {"absent", "1.0.0"},  {"local", "5.0.0"},
  };
  Reconciler rec(std::make_shared<FakeRegistry>());
  auto got = rec.PlanInstalledUpdates(inv, Config({Desired("skill", "")}), latest);
  std::ranges::sort(got, {}, &PendingAction::SkillName);
  EXPECT_EQ(got, (std::vector<PendingAction>{
                     Action("plugin", "2.0.0", "update", "skill_event", "manual"),
                     Action("skill", "1.1.0", "update", "skill_event", "automatic"),
                     Action("untyped", "1.0.1", "update", "skill_event", "manual"),
                 }));
}

// The planner shares reg_ with the test, so answers changed after construction still take effect.
class PlanConfigTest : public ::testing::Test {
 protected:
  PlanConfigTest() : reg_(std::make_shared<FakeRegistry>()), rec_(reg_) {
    // Several answers are traps: "exact" would give 9.9.9 and "caret" 3.1.0 if the policy were
    // ignored, "ahead" is below the version its test installs, and "empty" is a successful query
    // with no version.
    reg_->latest = {{"new", "1.5.0"},   {"old", "2.0.0"},   {"same", "1.0.0"}, {"ahead", "1.0.0"},
                    {"caret", "3.1.0"}, {"exact", "9.9.9"}, {"empty", ""}};
    reg_->versions = {{"caret", {"1.0.0", "2.1.0", "2.0.5"}}};
  }
  std::shared_ptr<FakeRegistry> reg_;
  Reconciler rec_;
};

TEST_F(PlanConfigTest, InstallsAndUpdatesTowardsEachTarget) {
  const LocalInventory inv = Inventory({
      {"old", "1.0.0", "skill", "user", "group"},
      {"same", "1.0.0", "skill", "user", "group"},
      {"ahead", "2.0.0", "skill", "user", "manual"},
      {"caret", "2.0.0", "skill", "user", "group"},
      {"replaced", "0.1.0", "skill", "user", "group", /*FromRegistry=*/false},
  });
  const DesiredConfig next =
      Config({Desired("new", ""), Desired("old", "latest"), Desired("same", ""),
              Desired("ahead", ""), Desired("caret", "^2.0.0"), Desired("exact", "=1.2.3"),
              Desired("empty", ""), Desired("replaced", "")});
  reg_->latest["replaced"] = "1.0.0";  // the user's own stays, and nothing is asked about it
  auto got = rec_.PlanConfigReconcile(Context(), DesiredConfig{}, inv, next);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<PendingAction>{
                      Action("new", "1.5.0", "install", "config_sync", "automatic"),
                      Action("old", "2.0.0", "update", "config_sync", "automatic"),
                      Action("caret", "2.1.0", "update", "config_sync", "automatic"),
                      Action("exact", "1.2.3", "install", "config_sync", "automatic"),
                  }));
  // The version list is asked for only where the policy needs it.
  std::vector<std::string> version_lists;
  std::ranges::copy_if(reg_->calls, std::back_inserter(version_lists),
                       [](const std::string& c) { return c.starts_with("versions "); });
  EXPECT_EQ(version_lists, std::vector<std::string>{"versions caret"});
  EXPECT_EQ(std::ranges::count(reg_->calls, std::string("latest replaced")), 0);
}

// Removal candidates are names in the previous configuration that the next one lacks. "gone" is
// skipped because it is not installed, and "users" because its last field is "manual", even though
// its autoRemove is true. "held" has autoRemove off, so its removal is planned as disabled, a
// policy the processor does not run.
TEST_F(PlanConfigTest, RemovesWhatTheConfigurationDroppedUnlessTheUserInstalledIt) {
  const LocalInventory inv = Inventory({
      {"kept", "1.0.0", "skill", "user", "group"},
      {"auto", "1.1.0", "skill", "user", "group"},
      {"held", "1.2.0", "skill", "user", "group"},
      {"users", "1.3.0", "skill", "user", "manual"},
  });
  // Equal to the installed version, so "kept" needs no update and an action for it could only be a
  // wrong removal.
  reg_->latest["kept"] = "1.0.0";
  const DesiredConfig previous =
      Config({Desired("kept", ""), Desired("auto", "", true), Desired("held", "", false),
              Desired("users", "", true), Desired("gone", "", true)});
  const DesiredConfig next = Config({Desired("new", ""), Desired("kept", "")});
  auto got = rec_.PlanConfigReconcile(Context(), previous, inv, next);
  ASSERT_TRUE(got) << got.error().message();
  // Installs come before removals, and a removal carries the installed version, such as 1.1.0 for
  // "auto", as there is no target to move to.
  EXPECT_EQ(*got, (std::vector<PendingAction>{
                      Action("new", "1.5.0", "install", "config_sync", "automatic"),
                      Action("auto", "1.1.0", "remove", "config_sync", "automatic", true),
                      Action("held", "1.2.0", "remove", "config_sync", "disabled", false),
                  }));

  // A configuration that holds no list (null) removes the same way.
  DesiredConfig none;
  auto all_gone = rec_.PlanConfigReconcile(Context(), previous, inv, none);
  ASSERT_TRUE(all_gone) << all_gone.error().message();
  // "kept" is now dropped as well, which makes three with "auto" and "held"; "users" and "gone"
  // stay out for the same reasons as above.
  EXPECT_EQ(all_gone->size(), 3u);
}

// "new" resolves without trouble and "held" is due for removal, yet neither may come back: a
// caller gets a complete plan or an error.
TEST_F(PlanConfigTest, AFailedVersionQueryFailsTheWholePlan) {
  const LocalInventory inv = Inventory({{"held", "1.2.0", "skill", "user", "group"}});
  const DesiredConfig previous = Config({Desired("held", "", true)});
  struct Case {
    const char* name;
    std::string latest_error, versions_error;
  };
  const Case cases[] = {
      {"latest version", "detail: server down", ""},
      // Without the list, "^2.0.0" would otherwise resolve to 3.1.0, a
      // version the policy forbids.
      {"version list", "", "detail: server down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives across both cases, so without clearing, the first case's error would also
    // fail the second and hide whether the list query is checked.
    reg_->latest_errors.clear();
    reg_->versions_errors.clear();
    // The fake fails on any entry, even one with empty text, so a blank must not be stored.
    if (!c.latest_error.empty()) reg_->latest_errors["caret"] = c.latest_error;
    if (!c.versions_error.empty()) reg_->versions_errors["caret"] = c.versions_error;
    const DesiredConfig next = Config({Desired("new", ""), Desired("caret", "^2.0.0")});

    auto plan = rec_.PlanConfigReconcile(Context(), previous, inv, next);
    ASSERT_FALSE(plan);
    // The registry's message must come through unchanged, with nothing added around it.
    EXPECT_EQ(plan.error().message(), "detail: server down");
    auto startup = rec_.PlanStartup(Context(), next, inv);
    ASSERT_FALSE(startup);
    EXPECT_EQ(startup.error().message(), "detail: server down");
  }
}

// Startup has no previous configuration to compare with, so "orphan", installed but not desired,
// is left alone.
TEST_F(PlanConfigTest, StartupPlansInstallsAndUpdatesOnly) {
  const LocalInventory inv = Inventory({
      {"old", "1.0.0", "skill", "user", "group"},
      {"orphan", "1.0.0", "skill", "user", "group"},
  });
  auto got = rec_.PlanStartup(Context(), Config({Desired("old", ""), Desired("new", "")}), inv);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<PendingAction>{
                      Action("old", "2.0.0", "update", "startup_check", "automatic"),
                      Action("new", "1.5.0", "install", "startup_check", "automatic"),
                  }));
  // A configuration with no list gives a successful empty plan; it does not mean that everything
  // installed should go.
  auto empty = rec_.PlanStartup(Context(), DesiredConfig{}, inv);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace hivekit::daemon::reconcile
