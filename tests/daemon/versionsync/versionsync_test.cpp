/*
 * Checks how a command line program brings a running daemon up to its own version: how versions
 * compare, how a pending restart is recorded on disk, and what is decided from both. The
 * synchronisation runs against fakes that answer for the daemon, the installed services and
 * process ownership, so no real service is touched. A sync looks at the caller's version, then at
 * the stored record, then asks the daemon, and activates a new one only if an older daemon is
 * provably owned by an installed level. The record is written to a scratch folder shared by the
 * fakes and the assertions.
 */
#include "daemon/versionsync/versionsync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "support/resource_fixture.hpp"

namespace hivekit::daemon::versionsync {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The results read from the first version's side: 1 is the same text once blanks are trimmed, 2 is
// newer, 3 is older, and 0 means that one can't be parsed. Equal numbers with different text give
// 3 whichever side has the suffix. Equal text is enough for 1 even if it is no version, as with
// "abc".
TEST(CompareBinaryIdentity, OnlyTheVersionTakesPart) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"2.4.10", "2.4.10", 1}, {" 2.4.10 ", "2.4.10", 1},    {"2.5.0", "2.4.10", 2},
      {"2.4.10", "2.5.0", 3},  {"2.4.10-beta", "2.4.10", 3}, {"2.4.10", "2.4.10-dev.1", 3},
      {"abc", "2.4.10", 0},    {"2.4.10", "abc", 0},         {"abc", "abc", 1},
  };
  // Build and third field differ in every comparison, so a 1 shows that they are ignored.
  for (const auto& c : cases)
    EXPECT_EQ(CompareBinaryIdentity({c.a, "1", "x"}, {c.b, "2", "y"}), c.want)
        << c.a << " vs " << c.b;
}

// Fixes everything but the expected version and the reason, including the timestamp, so that whole
// records can be compared.
RestartRequired Record(std::string expected, std::string reason) {
  return {"system",          {std::move(expected), "7", ""},
          {"2.4.9", "", ""}, "/opt/x",
          std::move(reason), 1700000000123};
}

TEST(RecordStore, WritesTheRecordInItsKeyOrder) {
  testsupport::ScratchDir dir;
  RecordStore store(dir.path());
  RestartRequired r = Record("2.5.0", "why");
  // An emptied identity still writes its version as "", but its empty build is left out. The file
  // below shows both forms, since the expected build "7" is written.
  r.Previous = {};
  ASSERT_TRUE(store.Save(r));
  EXPECT_EQ(ReadFile(store.Path()),
            "{\n"
            "  \"serviceLevel\": \"system\",\n"
            "  \"expected\": {\n"
            "    \"version\": \"2.5.0\",\n"
            "    \"build\": \"7\"\n"
            "  },\n"
            "  \"previous\": {\n"
            "    \"version\": \"\"\n"
            "  },\n"
            "  \"targetPath\": \"/opt/x\",\n"
            "  \"reason\": \"why\",\n"
            "  \"updatedAt\": 1700000000123\n"
            "}\n");
  // Read returns a result around an optional: the first level says whether reading worked, the
  // second whether there is a record. Hence two checks and two dereferences.
  auto back = store.Read();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, r);
}

TEST(RecordStore, OnlyEverMovesForward) {
  testsupport::ScratchDir dir;
  RecordStore store(dir.path());
  ASSERT_TRUE(store.Save(Record("2.6.0", "first")));
  // Saving an older version reports success but leaves the 2.6.0 record in place, so a late,
  // outdated caller can't lower the target.
  ASSERT_TRUE(store.Save(Record("2.5.0", "older")));
  EXPECT_EQ((*store.Read())->Expected.Version, "2.6.0");
  ASSERT_TRUE(store.Save(Record("2.6.0", "again")));
  EXPECT_EQ((*store.Read())->Reason, "again");  // an equal version replaces it
  ASSERT_TRUE(store.Save(Record("2.7.0", "newer")));
  EXPECT_EQ((*store.Read())->Expected.Version, "2.7.0");
}

TEST(RecordStore, ClearedOnlyOnceTheExpectedVersionOrNewerRuns) {
  testsupport::ScratchDir dir;
  RecordStore store(dir.path());
  ASSERT_TRUE(store.Save(Record("2.5.0", "r")));
  // 2.4.10 is below the expected 2.5.0, so the call succeeds and the record stays.
  ASSERT_TRUE(store.ClearIfSatisfied({"2.4.10", "", ""}));
  EXPECT_TRUE(*store.Read());
  // The running version need not match exactly: 2.6.0 is past 2.5.0, which settles the restart.
  ASSERT_TRUE(store.ClearIfSatisfied({"2.6.0", "", ""}));
  EXPECT_FALSE(*store.Read());
  ASSERT_TRUE(store.ClearIfSatisfied({"2.6.0", "", ""}));  // nothing there is fine
}

// ---- The synchronisation through fake dependencies ----

// A daemon seen over IPC, and which levels are installed and own which pid.
struct World {
  testsupport::ScratchDir dir;
  std::optional<ipc::IPCResponse> daemon;  // nullopt: nobody answers
  std::set<std::string> installed;
  std::map<std::string, long> owner;  // level -> pid it owns
  // The two logs let tests prove that something did not happen: no question sent, no service
  // activated.
  std::vector<std::string> ipc_calls;
  std::vector<std::string> activated;
  // What the daemon becomes once activated (nullopt: it never comes back).
  std::optional<ipc::IPCResponse> after_activation;

  // Builds the reply of a healthy daemon. An empty level also clears ManagedService, which stands
  // for a daemon that doesn't say which service it belongs to.
  static ipc::IPCResponse Daemon(std::string version, long pid, std::string level = "user") {
    ipc::IPCResponse r;
    r.ProtocolVersion = 1;
    r.OK = true;
    r.DaemonVersion = std::move(version);
    r.DaemonBuild = "b";
    r.ServiceLevel = level;
    r.ManagedService = !level.empty();
    r.Data = nlohmann::ordered_json{{"state", "running"}, {"pid", pid}};
    return r;
  }

  // The callbacks hold a pointer to this World, so it must outlive the returned Deps. They read
  // its fields when called, which is how a change made by Activate is seen by the next poll.
  Deps MakeDeps() {
    Deps d;
    d.DataDir = dir.path();
    // With both levels installed, system takes precedence over user.
    d.CurrentLevel = [this] {
      return installed.contains("system") ? std::string("system")
             : installed.contains("user") ? std::string("user")
                                          : std::string();
    };
    d.Installed = [this](std::string_view l) { return installed.contains(std::string(l)); };
    d.SendIPC = [this](const Context&, std::string_view c) -> Result<ipc::IPCResponse> {
      ipc_calls.emplace_back(c);
      if (!daemon) return Fail("dial unix: no such file or directory");
      return *daemon;
    };
    // A level without an entry simply doesn't own the process; that is an answer, not an error.
    d.OwnsPID = [this](const Context&, std::string_view l, long pid) -> Result<bool> {
      auto it = owner.find(std::string(l));
      return it != owner.end() && it->second == pid;
    };
    // System activation is always refused here, as if no administrator had agreed. User activation
    // swaps in the next daemon and moves ownership to its pid; otherwise the new process would
    // look like somebody else's.
    d.Activate = [this](const Context&, std::string_view l, const fs::path& target,
                        bool) -> Status {
      activated.push_back(std::string(l) + " " + target.string());
      if (l == "system") return Fail("系统级 daemon 更新需要管理员授权");
      daemon = after_activation;
      if (daemon) owner["user"] = daemon->Data->at("pid").get<long>();
      return {};
    };
    d.NowMs = [] { return std::int64_t{1700000000000}; };
    // Polling every 5 ms for up to 200 ms leaves room for many polls while a test that waits in
    // vain still ends quickly.
    d.PollInterval = std::chrono::milliseconds(5);
    d.WaitLimit = std::chrono::milliseconds(200);
    return d;
  }
  // Opens the same folder that MakeDeps passes as DataDir, so tests see the record the sync wrote
  // and can plant one before it runs.
  RecordStore Store() const { return RecordStore(dir.path()); }
};

// Runs one sync as a caller with build "c", while the fake daemon reports build "b". The World
// carries over from one call to the next.
std::pair<SyncResult, Status> Sync(World& w, std::string version, bool interactive = true) {
  return EnsureRunningServiceVersion({}, {version, "c", ""}, "/home/a/v/hivekit", interactive,
                                     w.MakeDeps());
}

TEST(Sync, AnUnversionedCallerNeverAsksTheDaemon) {
  World w;
  w.daemon = World::Daemon("2.4.9", 10);
  // " dev " shows that blanks are trimmed before the version is judged.
  for (std::string v : {"", "dev", " dev "}) {
    auto [res, st] = Sync(w, v);
    ASSERT_TRUE(st);
    EXPECT_EQ(res.State, "unversioned");
  }
  EXPECT_TRUE(w.ipc_calls.empty());
}

TEST(Sync, AQueuedNewerUpdateOutranksTheCaller) {
  World w;
  // The queued 2.6.0 is newer than the caller's 2.5.0, which settles the outcome before any IPC
  // takes place.
  ASSERT_TRUE(w.Store().Save({"system", {"2.6.0", "", ""}, {"2.4.0", "", ""}, "/x", "queued", 1}));
  auto [res, st] = Sync(w, "2.5.0");
  ASSERT_TRUE(st);
  EXPECT_EQ(res.State, "caller_outdated");
  EXPECT_TRUE(w.ipc_calls.empty());
}

TEST(Sync, DecidesFromTheRunningDaemon) {
  // These are outcomes that must not activate anything. Ownership is judged before version: 2.5.0
  // is newer than the caller, yet with two levels claiming pid 10 it counts as unmanaged, and so
  // does 2.4.9 when the user level owns pid 11 instead of 10. The service level is reported only
  // where the owner is clear.
  struct Case {
    const char* name;
    std::optional<ipc::IPCResponse> daemon;
    std::set<std::string> installed;
    std::map<std::string, long> owner;
    std::string caller, state, level;
  } cases[] = {
      {"nothing answers, installed", std::nullopt, {"user"}, {}, "2.4.10", "not_running", ""},
      {"nothing answers, nothing installed", std::nullopt, {}, {}, "2.4.10", "not_installed", ""},
      {"same version, other build",
       World::Daemon("2.4.10", 10),
       {"user"},
       {{"user", 10}},
       "2.4.10",
       "current",
       "user"},
      {"newer daemon is never downgraded",
       World::Daemon("2.5.0", 10),
       {"user"},
       {{"user", 10}},
       "2.4.10",
       "newer_daemon",
       "user"},
      {"same number, other text",
       World::Daemon("2.4.10", 10),
       {"user"},
       {{"user", 10}},
       "2.4.10-beta",
       "newer_daemon",
       "user"},
      {"unparsable daemon version",
       World::Daemon("abc", 10),
       {"user"},
       {{"user", 10}},
       "2.4.10",
       "identity_conflict",
       "user"},
      {"both levels claim the pid",
       World::Daemon("2.5.0", 10, ""),
       {"user", "system"},
       {{"user", 10}, {"system", 10}},
       "2.4.10",
       "unmanaged_running",
       ""},
      {"not ours",
       World::Daemon("2.4.9", 10),
       {"user"},
       {{"user", 11}},
       "2.4.10",
       "unmanaged_running",
       ""},
  };
  for (const auto& c : cases) {
    World w;
    w.daemon = c.daemon;
    w.installed = c.installed;
    w.owner = c.owner;
    auto [res, st] = Sync(w, c.caller);
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(res.State, c.state) << c.name;
    EXPECT_EQ(res.ServiceLevel, c.level) << c.name;
    EXPECT_TRUE(w.activated.empty()) << c.name;
  }
}

TEST(Sync, AnOlderUserDaemonIsMovedToTheCaller) {
  World w;
  w.daemon = World::Daemon("2.4.9", 10);
  w.installed = {"user"};
  w.owner = {{"user", 10}};
  // The path through a successful update: pid 10 with 2.4.9 is older and owned, activation puts
  // 2.4.10 with pid 11 in its place, and the next poll accepts it. The new build "b" differs from
  // the caller's "c", which doesn't matter.
  w.after_activation = World::Daemon("2.4.10", 11);
  auto [res, st] = Sync(w, "2.4.10");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(res.State, "restarted");
  EXPECT_TRUE(res.Restarted);
  EXPECT_EQ(res.Previous.Version, "2.4.9");
  EXPECT_EQ(res.Current.Version, "2.4.10");
  EXPECT_EQ(w.activated, (std::vector<std::string>{"user /home/a/v/hivekit"}));
  // Once the target version answers, no restart record may remain.
  EXPECT_FALSE(*w.Store().Read());
  EXPECT_EQ(
      ResultToJSON(res).dump(),
      R"({"state":"restarted","serviceLevel":"user","expected":{"version":"2.4.10","build":"c"},)"
      R"("previous":{"version":"2.4.9","build":"b"},"current":{"version":"2.4.10","build":"b"},)"
      R"("restarted":true})");
}

TEST(Sync, ADaemonThatNeverComesBackLeavesTheRecord) {
  World w;
  w.daemon = World::Daemon("2.4.9", 10);
  w.installed = {"user"};
  w.owner = {{"user", 10}};
  w.after_activation = World::Daemon("2.4.9", 10);  // the old one is still what answers
  auto [res, st] = Sync(w, "2.4.10");
  ASSERT_FALSE(st);
  // The wait ends at the 200 ms limit, and the message names both the wanted identity and the last
  // one seen, each as version plus build.
  EXPECT_EQ(st.error().message(),
            "重启后未等到目标 daemon 上线(expected=2.4.10+build.c, last=2.4.9+build.b): context "
            "deadline exceeded");
  // The result is filled in even though the status is a failure, so callers can still report the
  // state.
  EXPECT_EQ(res.State, "restart_required");
  auto rec = w.Store().Read();
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->Expected.Version, "2.4.10");
  EXPECT_EQ((*rec)->Reason, st.error().message());
}

TEST(Sync, AnOlderSystemDaemonWithoutPromptsIsRecorded) {
  World w;
  w.daemon = World::Daemon("2.4.9", 10, "system");
  w.installed = {"system"};
  w.owner = {{"system", 10}};
  auto [res, st] = Sync(w, "2.4.10", /*interactive=*/false);
  // Without prompts the needed restart is recorded instead of attempted, and that counts as
  // success.
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(res.State, "restart_required");
  EXPECT_TRUE(w.activated.empty());
  EXPECT_EQ((*w.Store().Read())->Reason, "系统级 daemon 需要用户授权后重启");

  // Interactively the activation is refused and the refusal is what the record keeps.
  auto [res2, st2] = Sync(w, "2.4.11", /*interactive=*/true);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message(),
            "切换并重启system级 daemon 失败: 系统级 daemon 更新需要管理员授权");
  EXPECT_EQ(res2.State, "restart_required");
  // 2.4.11 is newer than the recorded 2.4.10, so the second attempt may replace the first record.
  EXPECT_EQ((*w.Store().Read())->Expected.Version, "2.4.11");
  // The record keeps the bare refusal, while the returned error puts the failed step in front of
  // it.
  EXPECT_EQ((*w.Store().Read())->Reason, "系统级 daemon 更新需要管理员授权");
}

TEST(Sync, AnUnownedSystemDaemonThatIsOlderIsRecordedForMigration) {
  World w;
  // The daemon names no level and nobody owns its pid, but the system level is installed and the
  // daemon is older. This is recorded as a restart that needs consent, not reported as unmanaged.
  w.daemon = World::Daemon("2.4.9", 10, "");
  w.installed = {"system"};
  auto [res, st] = Sync(w, "2.4.10");
  ASSERT_TRUE(st);
  EXPECT_EQ(res.State, "restart_required");
  EXPECT_EQ(res.ServiceLevel, "system");
  EXPECT_EQ((*w.Store().Read())->Reason, "无法安全确认 legacy 系统服务进程归属,需要用户授权迁移");
}

TEST(Sync, ADaemonsRefusalIsAFailure) {
  World w;
  ipc::IPCResponse r;
  // A reply that carries an error is not the same as silence: silence gives a normal "not_running"
  // result, a refusal fails the sync.
  r.Error = "busy";
  w.daemon = r;
  auto [res, st] = Sync(w, "2.4.10");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "查询 daemon 版本失败: busy");
}

}  // namespace
}  // namespace hivekit::daemon::versionsync
