// The lock files of one install run: changes replayed on the file as it is at
// the end, only changed (or missing requested) files written, and the other
// scope's lock taken without ever waiting on a run that waits on this one.
#include "workflow/lockset.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lock/lock.hpp"
#include "support/agent_home.hpp"

namespace hivekit::workflow {
namespace {

namespace fs = std::filesystem;
using testsupport::AgentHome;
using testsupport::ReadFile;
using testsupport::WriteFile;

LockSet::Change AddEntry(std::string name) {
  return [name](model::LockFile& lf) {
    model::LockEntry e;
    e.Type = "skill";
    e.Version = "1.0.0";
    lf.Resources[name] = e;
  };
}

fs::path PathOf(std::string_view scope) { return *lock::GetLockPath(scope); }

LockSet Hold(std::string_view scope) {
  auto held = lock::AcquireScopeLock(Context(), scope);
  EXPECT_TRUE(held) << held.error().message();
  return LockSet(std::string(scope), std::move(*held));
}

std::vector<std::string> Names(std::string_view scope) {
  auto lf = lock::ReadLock(PathOf(scope));
  EXPECT_TRUE(lf) << lf.error().message();
  std::vector<std::string> names;
  for (const auto& [name, entry] : lf->Resources) names.push_back(name);
  return names;
}

TEST(LockSet, ChangesAreReplayedOnWhatOthersWroteMeanwhile) {
  AgentHome env;
  LockSet set = Hold(model::kScopeProject);
  ASSERT_TRUE(set.Read(model::kScopeProject));
  ASSERT_TRUE(set.Apply(model::kScopeUser, AddEntry("mine")));
  // Another process records its resource in the user file after this run began.
  model::LockFile theirs;
  AddEntry("theirs")(theirs);
  ASSERT_TRUE(lock::WriteLock(PathOf(model::kScopeUser), theirs));

  auto written = set.Commit(Context());
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(Names(model::kScopeUser), (std::vector<std::string>{"mine", "theirs"}));
  // The requested scope's file was only consulted and did not exist: created empty.
  EXPECT_EQ(*written,
            (std::vector<fs::path>{PathOf(model::kScopeUser), PathOf(model::kScopeProject)}));
  EXPECT_TRUE(Names(model::kScopeProject).empty());
}

TEST(LockSet, AnExistingFileNothingChangedIsNotRewritten) {
  AgentHome env;
  const std::string original = "{\"version\": 2, \"resources\": {}}\n";
  WriteFile(PathOf(model::kScopeUser), original);
  LockSet set = Hold(model::kScopeUser);
  ASSERT_TRUE(set.Read(model::kScopeUser));
  auto written = set.Commit(Context());
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_TRUE(written->empty());
  EXPECT_EQ(ReadFile(PathOf(model::kScopeUser)), original);
}

TEST(LockSet, AFileThatCannotBeReadIsNeverOverwritten) {
  AgentHome env;
  const std::string broken = "{\"version\": 2, \"resources\": {\"a\": ";
  WriteFile(PathOf(model::kScopeUser), broken);
  LockSet set = Hold(model::kScopeProject);
  ASSERT_TRUE(set.Apply(model::kScopeUser, AddEntry("mine")));
  auto written = set.Commit(Context());
  ASSERT_FALSE(written);
  EXPECT_TRUE(
      written.error().message().starts_with("parse lock " + PathOf(model::kScopeUser).string()))
      << written.error().message();
  EXPECT_EQ(ReadFile(PathOf(model::kScopeUser)), broken);
}

// A run that holds the project lock and needs the user lock, against one that
// holds the user lock and wants the project lock: the first lets its lock go
// instead of waiting, so both finish and both changes land.
TEST(LockSet, NeverWaitsForTheUserLockWhileHoldingTheProjectLock) {
  AgentHome env;
  LockSet set = Hold(model::kScopeProject);
  ASSERT_TRUE(set.Apply(model::kScopeUser, AddEntry("mine")));

  std::atomic<bool> user_held{false};
  bool other_got_project = false;
  std::thread other([&] {
    auto user = lock::AcquireScopeLock(Context(), model::kScopeUser);
    ASSERT_TRUE(user);
    user_held = true;
    auto project = lock::AcquireScopeLock(Context(), model::kScopeProject);
    other_got_project = project.has_value();
    model::LockFile theirs;
    AddEntry("theirs")(theirs);
    EXPECT_TRUE(lock::WriteLock(PathOf(model::kScopeUser), theirs));
  });
  while (!user_held) std::this_thread::yield();
  auto written = set.Commit(Context());
  other.join();
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_TRUE(other_got_project);
  EXPECT_EQ(Names(model::kScopeUser), (std::vector<std::string>{"mine", "theirs"}));
}

}  // namespace
}  // namespace hivekit::workflow
