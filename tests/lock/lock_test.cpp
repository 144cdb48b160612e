/*
 * Follows the lock file from finding its path through reading, writing and listing to the lock
 * that keeps two processes apart. Most tests make an AgentHome for the home and project folders,
 * put JSON there and compare the records, the names or the start of the error message. The listing
 * functions get hand-edited and broken files as well, because their answer has to agree with the
 * full records. The last test forks a process that holds the user scope's lock, with pipes fixing
 * the order of steps between the two.
 */
#include "lock/lock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/timefmt.hpp"
#include "support/agent_home.hpp"

namespace hivekit::lock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model::AgentInstallation;
using model::LockEntry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testsupport::AgentHome;
using testsupport::ReadFile;
using testsupport::WriteFile;

TEST(LockPathTest, ProjectIsTheWorkingDirectoryAnythingElseTheUser) {
  AgentHome env;
  EXPECT_EQ(*GetLockPath("project"), env.project() / "hivekit-lock.json");
  EXPECT_EQ(*GetLockPath("user"), env.home() / ".hivekit" / "lock.json");
  EXPECT_EQ(*GetLockPath("elsewhere"), env.home() / ".hivekit" / "lock.json");
}

TEST(ReadWriteLockTest, MissingFileReadsAsNewAndWritesTheEmptyForm) {
  AgentHome env;
  fs::path path = env.home() / ".hivekit" / "lock.json";
  auto lf = ReadLock(path);
  ASSERT_TRUE(lf) << lf.error().message();
  EXPECT_EQ(lf->Version, 2);
  EXPECT_THAT(lf->Resources, IsEmpty());
  ASSERT_TRUE(WriteLock(path, *lf));
  // Pins the exact bytes: two-space indent, an empty object for no resources, and a final newline.
  EXPECT_EQ(ReadFile(path), "{\n  \"version\": 2,\n  \"resources\": {}\n}\n");
}

TEST(ReadWriteLockTest, KeepsFileOrderOnReadAndSortsOnWrite) {
  AgentHome env;
  fs::path path = env.project() / "hivekit-lock.json";
  WriteFile(path, R"({"version": 2, "resources": {
    "b": {"type": "skill", "installations": [{"agent": "cursor", "mode": "copy", "scope": "project"}]},
    "a": {"type": "mcp", "mcpServerNames": ["s"]},
    "c": {"type": "plugin", "disabled": true}}})");
  auto lf = ReadLock(path);
  ASSERT_TRUE(lf) << lf.error().message();
  // The file's order is kept apart in Order, because the records themselves are looked up by name.
  EXPECT_THAT(lf->Order, ElementsAre("b", "a", "c"));
  EXPECT_EQ(lf->Resources["b"].Installations.at(0).Agent, "cursor");

  lf->Resources["b"].Version = "2.0.0";
  ASSERT_TRUE(WriteLock(path, *lf));
  std::string text = ReadFile(path);
  // Positions in the text show the written order: a, b, c, although the file was read as b, a, c.
  EXPECT_LT(text.find("\"a\": {"), text.find("\"b\": {"));
  EXPECT_LT(text.find("\"b\": {"), text.find("\"c\": {"));
  auto again = ReadLock(path);
  ASSERT_TRUE(again);
  EXPECT_THAT(again->Order, ElementsAre("a", "b", "c"));
  // The records survive the round trip, b's edited version included; only the order differs.
  EXPECT_EQ(again->Resources, lf->Resources);
}

TEST(ReadWriteLockTest, ReportsUnreadableAndBrokenFiles) {
  AgentHome env;
  fs::path path = env.project() / "hivekit-lock.json";
  // A null here reads as no resources, while a list in the same place is refused below.
  WriteFile(path, R"({"version": 2, "resources": null})");
  auto nulls = ReadLock(path);
  ASSERT_TRUE(nulls);
  EXPECT_THAT(nulls->Resources, IsEmpty());

  // An empty file is an error, unlike a missing one. The other causes name the member, the kind of
  // value expected and the kind found.
  const struct {
    const char* text;
    const char* cause;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"version": "2"})", "\"version\": expected an integer, found a string"},
      {R"({"resources": []})", "\"resources\": expected an object, found a list"},
      {R"({"resources": {"a": {"installations": [{"disabled": "no"}]}}})",
       "\"disabled\" of an installation: expected true or false, found a string"},
  };
  for (const auto& c : cases) {
    WriteFile(path, c.text);
    auto lf = ReadLock(path);
    ASSERT_FALSE(lf) << c.text;
    EXPECT_THAT(lf.error().message(), StartsWith("parse lock " + path.string() + ": ")) << c.text;
    EXPECT_THAT(lf.error().message(), HasSubstr(c.cause)) << c.text;
  }

  // A directory in the file's place makes both calls fail whatever rights the tests run with;
  // permission bits would not stop root.
  fs::path dir = env.project() / "adir";
  fs::create_directories(dir);
  auto unreadable = ReadLock(dir);
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().message(), StartsWith("read lock " + dir.string() + ": "));
  auto unwritable = WriteLock(dir, model::LockFile{});
  ASSERT_FALSE(unwritable);
  EXPECT_THAT(unwritable.error().message(), StartsWith("write lock " + dir.string() + ": "));
}

// Completion's names: the listing's, in file order, each once.
TEST(ListLockNamesTest, NamesWhatTheListingListsEachOnce) {
  AgentHome env;
  fs::path path = env.project() / "hivekit-lock.json";
  auto missing = ListLockNames(path);
  ASSERT_TRUE(missing);
  EXPECT_THAT(*missing, IsEmpty());

  // A repeated b keeps its first place, and an entry that is null is still listed. The last two
  // texts break after the name a has been seen, and the answer must be an error and not a partial
  // list.
  const struct {
    std::string text;
    std::vector<std::string> names;  // empty: refused
  } cases[] = {
      {R"({"version": 2, "resources": {"b": {"type": "skill"}, "a": {"x": [1]}}})", {"b", "a"}},
      {R"({"resources": {"b": {}, "a": {}, "b": {"type": "x"}}})", {"b", "a"}},
      {R"({"resources": {"a": null, "b": {}}})", {"a", "b"}},
      {R"({"resources": {"a": {}})", {}},
      {R"({"resources": {"a": {"x": [1 2]}}})", {}},
  };
  for (const auto& c : cases) {
    WriteFile(path, c.text);
    auto names = ListLockNames(path);
    if (c.names.empty()) {
      ASSERT_FALSE(names) << c.text;
      EXPECT_THAT(names.error().message(), StartsWith("parse lock " + path.string() + ": "));
    } else {
      ASSERT_TRUE(names) << names.error().message();
      EXPECT_EQ(*names, c.names);
    }
  }
}

// Earlier versions kept the user lock file's names beside it for completion.
// Such a list is never read, and goes the next time the user lock file is
// written; beside a project's lock file a file of that name is the user's.
TEST(ListLockNamesTest, AnOldNamesListIsIgnoredAndGoesWithTheNextUserWrite) {
  AgentHome env;
  auto user = GetLockPath(model::kScopeUser);
  ASSERT_TRUE(user);
  model::LockFile lf;
  lf.Resources["b"].Type = "skill";
  lf.Resources["a"].Type = "mcp";
  ASSERT_TRUE(WriteLock(*user, lf));
  const fs::path old_list = user->string() + ".names";
  WriteFile(old_list, "hivekit-names 2 1 2 3 4 5\nfrom-the-list\n");
  // The planted list holds only from-the-list, so a and b can only have come from the lock file.
  EXPECT_THAT(*ListLockNames(*user), ElementsAre("a", "b"));
  // The records are the same as before, yet the write still takes the old list away.
  ASSERT_TRUE(WriteLock(*user, lf));
  EXPECT_FALSE(fs::exists(old_list));

  fs::path project = env.project() / kProjectLockFileName;
  const fs::path beside_project = project.string() + ".names";
  WriteFile(beside_project, "kept\n");
  ASSERT_TRUE(WriteLock(project, lf));
  EXPECT_EQ(testsupport::ReadFile(beside_project), "kept\n");
}

// A large written file is listed from its mapped text; anything the quick
// pass cannot settle is listed again from the records, after a restart.
TEST(ListLockTest, ListsLargeSmallAndIrregularFilesLikeTheRecords) {
  AgentHome env;
  fs::path path = env.project() / "hivekit-lock.json";
  // Collects what ListLock reports and counts its restarts. On a restart the rows given so far no
  // longer count, so the callback drops them; otherwise names would show up twice. The path is
  // captured by reference, so assigning to it further down changes what is listed.
  auto list = [&](std::vector<std::string>& names, int& restarts) {
    names.clear();
    restarts = 0;
    return ListLock(
        path, [&](const model::LockListingRow& r) { names.emplace_back(r.Name); },
        [&] {
          names.clear();
          ++restarts;
        });
  };
  std::vector<std::string> names;
  int restarts = 0;

  ASSERT_TRUE(list(names, restarts));  // missing: nothing to list
  EXPECT_THAT(names, IsEmpty());

  model::LockFile big;
  // Starting at 1000 gives each number four digits, so sorting by text is also sorting by number
  // and res-1000 comes first.
  for (int i = 0; i < 400; ++i) {
    LockEntry& e = big.Resources["res-" + std::to_string(1000 + i)];
    e.Type = "skill";
    AgentInstallation inst;
    inst.Agent = "codex";
    inst.Mode = "copy";
    inst.Scope = "user";
    e.Installations = {inst};
  }
  ASSERT_TRUE(WriteLock(path, big));
  // Guards the premise: should the written form ever shrink to 64 KiB or less, this fails instead
  // of leaving the large file untested.
  ASSERT_GT(fs::file_size(path), 64u * 1024);
  ASSERT_TRUE(list(names, restarts));
  EXPECT_EQ(restarts, 0);
  ASSERT_EQ(names.size(), 400u);
  EXPECT_EQ(names.front(), "res-1000");

  // A hand-edited file repeating a name: listed once, in its first place.
  WriteFile(path, R"({"resources": {"b": {}, "a": {}, "b": {"type": "x"}}})");
  ASSERT_TRUE(list(names, restarts));
  // The quick pass cannot settle the second b, so the rows are dropped once and the file is listed
  // again from the records.
  EXPECT_EQ(restarts, 1);
  EXPECT_THAT(names, ElementsAre("b", "a"));

  WriteFile(path, R"({"resources": {"a": {}, "b": {"type": 1}}})");
  auto broken = list(names, restarts);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), StartsWith("parse lock " + path.string() + ": "));

  fs::path dir = env.project() / "adir";
  fs::create_directories(dir);
  path = dir;
  auto unreadable = list(names, restarts);
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().message(), StartsWith("read lock " + dir.string() + ": "));
}

// Agent and scope together identify an installation, so they come first and the mode has a
// default.
AgentInstallation Inst(std::string agent, std::string scope, std::string mode = "symlink") {
  AgentInstallation i;
  i.Agent = std::move(agent);
  i.Scope = std::move(scope);
  i.Mode = std::move(mode);
  return i;
}

// Flattens each installation to agent/scope/mode, so one comparison covers content and order.
std::vector<std::string> Installs(const LockEntry& e) {
  std::vector<std::string> out;
  for (const auto& i : e.Installations) out.push_back(i.Agent + "/" + i.Scope + "/" + i.Mode);
  return out;
}

TEST(InstallationsTest, AddReplacesSameAgentAndScopeAndMovesItLast) {
  LockEntry e;
  // A fixed time long past makes sure the new UpdatedAt differs without any waiting.
  e.InstalledAt = e.UpdatedAt = "2020-01-01T00:00:00.000Z";
  e.Installations = {Inst("claude-code", "user"), Inst("claude-code", "project"),
                     Inst("cursor", "user")};
  // Only the pair claude-code and user is replaced; the project installation of the same agent
  // stays. The entry e itself is left alone, so its old time can be compared below.
  LockEntry out = AddInstallation(e, Inst("claude-code", "user", "copy"));
  EXPECT_THAT(Installs(out), ElementsAre("claude-code/project/symlink", "cursor/user/symlink",
                                         "claude-code/user/copy"));
  EXPECT_EQ(out.InstalledAt, "2020-01-01T00:00:00.000Z");
  EXPECT_NE(out.UpdatedAt, e.UpdatedAt);
  EXPECT_TRUE(ParseRFC3339(out.UpdatedAt));
}

TEST(InstallationsTest, RemoveByAgentInOneScopeOrAll) {
  LockEntry e;
  e.Installations = {Inst("claude-code", "user"), Inst("cursor", "user"),
                     Inst("claude-code", "project")};
  // An empty scope means the agent is removed from every scope, and a scope that matches nothing
  // leaves the list as it was.
  const struct {
    const char* scope;
    std::vector<std::string> left;
  } cases[] = {
      {"", {"cursor/user/symlink"}},
      {"project", {"claude-code/user/symlink", "cursor/user/symlink"}},
      {"elsewhere",
       {"claude-code/user/symlink", "cursor/user/symlink", "claude-code/project/symlink"}},
  };
  for (const auto& c : cases) {
    LockEntry out = RemoveInstallation("claude-code", c.scope, e);
    EXPECT_EQ(Installs(out), c.left) << c.scope;
    // Holds for the case that removes nothing too: the time is set on each call.
    EXPECT_FALSE(out.UpdatedAt.empty());
  }
  EXPECT_THAT(
      RemoveInstallation("cursor", "", RemoveInstallation("claude-code", "", e)).Installations,
      IsEmpty());
}

// A second process that holds the user scope lock until we close the pipe.
class ScopeLockHolder {
 public:
  // The up pipe carries one byte, y or n, once the child has tried for the lock. The down pipe
  // carries no data; closing it is the signal to let go. The constructor returns after the child
  // has reported, so holding() is settled by then.
  ScopeLockHolder() {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      auto held = AcquireScopeLock(Context(), "user");
      char ok = held ? 'y' : 'n';
      // _exit skips the exit handlers and buffered output inherited from the test process, which
      // the child would otherwise run and print a second time.
      if (::write(up[1], &ok, 1) != 1 || !held) ::_exit(1);
      // The read ends only when no write end is open, which is why the child closed its own copy
      // of down[1]. It then keeps the lock for another 100 ms, to give the parent time to start
      // waiting.
      char go;
      (void)!::read(down[0], &go, 1);  // returns when the parent closes its end
      ::usleep(100'000);
      ::_exit(held->Release() ? 0 : 1);
    }
    ::close(up[1]);
    ::close(down[0]);
    to_child_ = down[1];
    char ok = 0;
    // With the parent's copy of up[1] closed, a child that dies early makes this read return 0
    // instead of blocking, and holding_ is false.
    holding_ = ::read(up[0], &ok, 1) == 1 && ok == 'y';
    ::close(up[0]);
  }
  ~ScopeLockHolder() {
    // Has to come before waitpid: the child sleeps until the pipe closes, so waiting first would
    // hang.
    LetGo();
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool holding() const { return holding_; }
  void LetGo() {
    // Setting -1 afterwards makes a second call do nothing, so the destructor cannot close a
    // descriptor number that has been reused since.
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  bool holding_ = false;
};

TEST(ScopeLockTest, SecondProcessWaitsForTheFirstToRelease) {
  AgentHome env;
  // Declared after env and so destroyed before it: the child has ended by the time the home
  // folder's object goes.
  ScopeLockHolder other;
  ASSERT_TRUE(other.holding());
  EXPECT_TRUE(fs::exists(env.home() / ".hivekit" / "lock.json.lock"));

  // While the other process holds it, a wait that is given up fails with the
  // scope lock's message around the lock error.
  auto [ctx, cancel] = Context().WithCancel();
  // Cancelled before use, so the attempt gives up at once. With a plain Context it would block for
  // good, as the child lets go only further down.
  cancel.Cancel();
  auto refused = AcquireScopeLock(ctx, "user");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "获取锁文件写锁失败(可能有其他 hivekit 进程正在修改): acquire lock: context canceled");

  // The project scope has a lock of its own and is free.
  auto project = AcquireScopeLock(Context(), "project");
  ASSERT_TRUE(project) << project.error().message();
  EXPECT_TRUE(fs::exists(env.project() / "hivekit-lock.json.lock"));

  other.LetGo();
  // Returns only when the child has released the lock.
  auto held = AcquireScopeLock(Context(), "user");
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(held->Held());
}

}  // namespace
}  // namespace hivekit::lock
