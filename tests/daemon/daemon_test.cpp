#include "daemon/daemon.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/daemon_fixture.hpp"
#include "daemon/runtime/runtime.hpp"
#include "httpx/httpx.hpp"

namespace hivekit::daemon::testing {
namespace {

using ::testing::HasSubstr;

// The device's group asks for hello at "^1.0.0"; the newest matching version
// is installed, the daemon records it as its own, and the cursor reaches the
// server's revision.
TEST_F(DaemonTest, ConvergesToTheDesiredConfigurationAtStart) {
  Publish("hello", "1.0.0");
  Publish("hello", "1.1.0");
  Publish("hello", "2.0.0");
  Start();
  ASSERT_TRUE(probe_.WaitUntil([&] { return hooks_.Saw("install hello@1.1.0"); }));
  // The replayed events of 1.0.0 and 1.1.0 must not bring the older one back.
  ASSERT_TRUE(probe_.WaitUntil([&] { return QueueSettled(); }));
  EXPECT_EQ(hooks_.Calls(), std::vector<std::string>{"install hello@1.1.0"});
  EXPECT_EQ(InstalledVersion("hello"), "1.1.0");

  auto st = store::Store::Open();
  ASSERT_TRUE(st);
  auto sources = st->LoadInstallSources();
  ASSERT_TRUE(sources);
  EXPECT_EQ(sources->Sources["hello"], "group");
  ASSERT_TRUE(probe_.WaitUntil([&] { return ClientState().DeviceRevision > 0; }));
  auto desired = st->LoadDesiredConfig();
  ASSERT_TRUE(desired && desired->Find("hello") != nullptr);
  EXPECT_EQ(desired->Find("hello")->VersionPolicy, "^1.0.0");

  ASSERT_TRUE(probe_.WaitUntil([&] {
    auto s = runtime::ReadStatus();
    return s && s->State == "running" && s->DeviceID == "dev-1";
  }));
  Stop();
  auto s = runtime::ReadStatus();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, "stopped");
  EXPECT_TRUE(log_->Has("daemon 退出"));
}

// Published versions reach the device through the live stream: one inside the
// policy updates it, one outside is never planned.
TEST_F(DaemonTest, PublishedVersionInsideThePolicyIsInstalledAndOneOutsideIsNot) {
  Publish("hello", "1.0.0");
  Start();
  ASSERT_TRUE(probe_.WaitUntil([&] { return hooks_.Saw("install hello@1.0.0"); }));
  ASSERT_TRUE(probe_.WaitUntil([&] { return log_->Has("SSE 已连接"); }));

  Publish("hello", "1.1.0");
  ASSERT_TRUE(probe_.WaitUntil([&] { return hooks_.Saw("install hello@1.1.0"); }));
  Publish("hello", "2.0.0");
  Publish("hello", "1.2.0");
  // Events are handled in order and the queue runs in order, so once 1.2.0
  // is installed, 2.0.0 would have been before it.
  ASSERT_TRUE(probe_.WaitUntil([&] { return hooks_.Saw("install hello@1.2.0"); }));
  EXPECT_FALSE(hooks_.Saw("install hello@2.0.0"));
  EXPECT_FALSE(Queued("hello@2.0.0#update"));
  EXPECT_TRUE(Queued("hello@1.2.0#update"));
  EXPECT_EQ(InstalledVersion("hello"), "1.2.0");
}

// A group change on the server arrives as a "config" event: what the new
// configuration adds is installed, what it no longer holds is removed.
TEST_F(DaemonTest, ConfigEventInstallsAndRemoves) {
  Publish("hello", "1.0.0");
  Publish("world", "3.0.0");
  Start();
  ASSERT_TRUE(probe_.WaitUntil([&] { return hooks_.Saw("install hello@1.0.0"); }));
  ASSERT_TRUE(probe_.WaitUntil([&] { return log_->Has("SSE 已连接"); }));
  const auto before = ClientState().DeviceRevision;

  Control("POST", "/__control/seed",
          {{"devices", {{{"deviceId", "dev-1"}, {"user", "alice"}, {"groups", {"extra"}}}}}});
  ASSERT_TRUE(probe_.WaitUntil(
      [&] { return hooks_.Saw("install world@3.0.0") && hooks_.Saw("remove hello"); }));
  EXPECT_EQ(InstalledVersion("hello"), "");
  EXPECT_EQ(InstalledVersion("world"), "3.0.0");
  // The revision is saved after the planned actions are queued, so the worker
  // may finish them first.
  EXPECT_TRUE(probe_.WaitUntil([&] { return ClientState().DeviceRevision > before; }))
      << "revision stayed at " << before;
  auto st = store::Store::Open();
  ASSERT_TRUE(st);
  // The daemon forgets its own install once the removal went through.
  ASSERT_TRUE(probe_.WaitUntil([&] {
    auto sources = st->LoadInstallSources();
    return sources && !sources->Sources.contains("hello") &&
           sources->Sources["world"] == store::kOriginGroup;
  }));
}

// The stream is cut; while the daemon waits to reconnect a version is
// published, which no stream carries. The reconnect names the cursor and the
// server replays the missed event from it.
TEST_F(DaemonTest, StreamDropReconnectsAndReplaysFromTheCursor) {
  Publish("hello", "1.0.0");
  testsupport::Gate release;
  std::mutex mu;
  std::vector<milliseconds> delays;
  Options o = DaemonOptions();
  o.OnStreamRetry = [&](milliseconds d) {
    {
      std::lock_guard lock(mu);
      delays.push_back(d);
    }
    probe_.Poke();
    release.Wait(std::chrono::seconds(20));
  };
  Start(std::move(o));
  ASSERT_TRUE(probe_.WaitUntil([&] { return hooks_.Saw("install hello@1.0.0"); }));
  Publish("hello", "1.0.1");  // seen live: the server's second event
  ASSERT_TRUE(probe_.WaitUntil([&] { return hooks_.Saw("install hello@1.0.1"); }));
  const std::string cursor = "2";
  ASSERT_TRUE(probe_.WaitUntil([&] { return ClientState().LastEventID == cursor; }));

  Control("DELETE", "/__control/requests");
  Control("POST", "/__control/events", {{"drop", true}});
  ASSERT_TRUE(probe_.WaitUntil([&] {
    std::lock_guard lock(mu);
    return !delays.empty();
  }));
  Publish("hello", "1.0.2");
  release.Open();
  ASSERT_TRUE(probe_.WaitUntil([&] { return hooks_.Saw("install hello@1.0.2"); }));

  auto streams = Requests("/api/skill/agent/events/stream");
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams.front()["headers"].value("Last-Event-ID", ""), cursor);
  EXPECT_TRUE(log_->Has("SSE 已连接,监听实时事件(from=" + cursor + ")"));
  EXPECT_TRUE(log_->Has("SSE 断开,0s 后重连"));
}

// Failed connections wait ever longer, up to the most; one that was
// established starts the wait over.
TEST_F(DaemonTest, StreamReconnectDelaysGrowAndResetAfterAConnection) {
  std::mutex mu;
  std::vector<milliseconds> delays;
  Options o = DaemonOptions();
  o.StreamFirstRetry = milliseconds(20);
  o.StreamMaxRetry = milliseconds(100);
  o.OnStreamRetry = [&](milliseconds d) {
    {
      std::lock_guard lock(mu);
      delays.push_back(d);
    }
    probe_.Poke();
  };
  auto delays_now = [&] {
    std::lock_guard lock(mu);
    return delays;
  };
  Control("POST", "/__control/faults",
          {{"path", "/api/skill/agent/events/stream"},
           {"kind", "status"},
           {"status", 503},
           {"count", 5}});
  Start(std::move(o));
  ASSERT_TRUE(probe_.WaitUntil([&] { return log_->Has("SSE 已连接"); }));
  Control("POST", "/__control/events", {{"drop", true}});
  ASSERT_TRUE(probe_.WaitUntil([&] { return delays_now().size() >= 6; }));
  using ms = milliseconds;
  EXPECT_EQ(delays_now(), (std::vector<ms>{ms(20), ms(40), ms(80), ms(100), ms(100), ms(20)}));
}

// A server that never ends an event: the daemon drops it once it passes the
// cap, says so, and connects again.
TEST_F(DaemonTest, AnEventThatNeverEndsIsDroppedAndTheStreamReconnects) {
  Start();
  ASSERT_TRUE(probe_.WaitUntil([&] { return log_->Has("SSE 已连接"); }));
  std::string endless = "event: skill\n";
  const std::string line = "data: " + std::string(4000, 'x') + "\n";
  while (endless.size() <= serverapi::kMaxEventBytes + line.size()) endless += line;
  Control("POST", "/__control/events", {{"raw", endless}});
  ASSERT_TRUE(probe_.WaitUntil(
      [&] { return log_->Has("[WARN] 丢弃超过 1048576 字节的 SSE 事件,断开重连"); }));
  ASSERT_TRUE(probe_.WaitUntil([&] {
    auto lines = log_->Lines();
    return std::ranges::count_if(lines, [](const std::string& l) {
             return l.find("SSE 已连接") != std::string::npos;
           }) >= 2;
  }));
}

// An expired cursor (10600) cannot be replayed: the daemon pulls the whole
// configuration and plans from it instead.
TEST_F(DaemonTest, ExpiredCursorFallsBackToAFullPull) {
  Publish("hello", "1.0.0");
  Daemon& d = Ready();
  ASSERT_TRUE(d.Store().SaveClientState({.LastEventID = "999999"}));

  auto replayed = d.ReplayEvents(Context::Background());
  ASSERT_TRUE(replayed) << replayed.error().message();
  EXPECT_TRUE(log_->Has("[WARN] 补拉窗口已过期,改走全量对账"));
  EXPECT_GT(ClientState().DeviceRevision, 0);
  EXPECT_TRUE(Queued("hello@1.0.0#install"));
}

// A 401 on the event stream asks the token worker for a refresh at once.
TEST_F(DaemonTest, StreamRefusedWith401RefreshesTheToken) {
  Start();
  ASSERT_TRUE(probe_.WaitUntil([&] { return log_->Has("SSE 已连接"); }));
  Control("DELETE", "/__control/requests");
  Control("POST", "/__control/faults",
          {{"path", "/api/skill/agent/events/stream"},
           {"kind", "status"},
           {"status", 401},
           {"code", 20001},
           {"message", "unauthorised"},
           {"count", 1}});
  Control("POST", "/__control/events", {{"drop", true}});
  ASSERT_TRUE(
      probe_.WaitUntil([&] { return !Requests("/api/skill/agent/token/refresh").empty(); }));
  // The stream comes back with the new token.
  ASSERT_TRUE(probe_.WaitUntil([&] {
    auto streams = Requests("/api/skill/agent/events/stream");
    return streams.size() >= 2;
  }));
}

// Planned actions are never lost: a queue that cannot be read fails the
// pull before the configuration or the revision is recorded, so the next pull
// plans the same change again.
TEST_F(DaemonTest, PullQueuesBeforeItAdvancesTheRevision) {
  Publish("hello", "1.0.0");
  Daemon& d = Ready();
  const fs::path queue = d.Store().Dir() / store::kPendingActionsFile;
  std::ofstream(queue) << "not json";

  auto failed = d.PullAndReconcileConfig(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("读动作队列失败"));
  EXPECT_EQ(ClientState().DeviceRevision, 0);
  auto desired = d.Store().LoadDesiredConfig();
  ASSERT_TRUE(desired);
  EXPECT_EQ(desired->DeviceRevision, 0);

  fs::remove(queue);
  auto pulled = d.PullAndReconcileConfig(Context::Background());
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_TRUE(Queued("hello@1.0.0#install"));
  EXPECT_GT(ClientState().DeviceRevision, 0);
}

// A published event whose inventory cannot be read is seen again: neither
// the event nor the replayed page moves the cursor past it.
TEST_F(DaemonTest, ReplayKeepsTheCursorBeforeAnEventItCouldNotHandle) {
  Daemon& d = Ready();
  auto cursor = Control("POST", "/__control/events",
                        {{"type", "skill.version_revoked"}, {"skill", {{"name", "hello"}}}});
  const std::string first = cursor["data"].value("event_id", "");
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(d.ReplayEvents(Context::Background()));
  EXPECT_EQ(ClientState().LastEventID, first);

  Publish("hello", "1.0.0");
  // An unreadable install-sources file makes the inventory unreadable.
  std::ofstream(d.Store().Dir() / store::kInstallSourcesFile) << "{";
  ASSERT_TRUE(d.ReplayEvents(Context::Background()));
  EXPECT_EQ(ClientState().LastEventID, first);
  EXPECT_TRUE(log_->Has("读安装清单失败"));
}

TEST_F(DaemonTest, SubscribingUpdatesTheCachedRecordAndReconcilesInTheBackground) {
  Publish("hello", "1.0.0");
  Publish("world", "3.0.0");
  Start();
  ASSERT_TRUE(probe_.WaitUntil([&] { return hooks_.Saw("install hello@1.0.0"); }));
  ASSERT_TRUE(daemon_->Subscribe(Context::Background(), "extra"));
  auto me = daemon_->CachedMe();
  ASSERT_TRUE(me);
  EXPECT_THAT(me->SubscribedGroups, ::testing::Contains("grp-extra"));
  ASSERT_TRUE(probe_.WaitUntil([&] { return hooks_.Saw("install world@3.0.0"); }));

  ASSERT_TRUE(daemon_->Subscribe(Context::Background(), "extra"));
  EXPECT_EQ(std::ranges::count(daemon_->CachedMe()->SubscribedGroups, "grp-extra"), 1);
  ASSERT_TRUE(daemon_->Unsubscribe(Context::Background(), "extra"));
  EXPECT_THAT(daemon_->CachedMe()->SubscribedGroups,
              ::testing::Not(::testing::Contains("grp-extra")));
}

TEST_F(DaemonTest, GroupCallsBeforeAuthenticationFail) {
  Daemon& d = Make(DaemonOptions());
  ASSERT_TRUE(d.InitLocal());
  auto r = d.Subscribe(Context::Background(), "team");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNotAuthenticated);
}

TEST_F(DaemonTest, InstallRefusedWith96505RecordsWhyInstallsStopped) {
  install_ = [](const Context&, std::string_view, std::string_view,
                std::string_view) -> Outcome<void> {
    return Fail(httpx::MakeError({403, 96505, "设备绑定用户已离职"}));
  };
  Publish("hello", "1.0.0");
  Start();
  ASSERT_TRUE(probe_.WaitUntil([&] { return log_->Has("设备绑定用户失权(96505)"); }));
  ASSERT_TRUE(probe_.WaitUntil([&] {
    auto s = runtime::ReadStatus();
    return s && s->Detail == kUserForbiddenDetail;
  }));
}

// Why an install failed is in the log with the action, and the status keeps
// it for `daemon status` until the resource arrives.
TEST_F(DaemonTest, AFailedActionIsLoggedWithItsReasonAndShownInTheStatus) {
  const std::string why = "所有目标 Agent 安装均失败: claude-code: disk full; codex: disk full";
  install_ = [&](const Context&, std::string_view, std::string_view,
                 std::string_view) -> Outcome<void> { return Fail(why); };
  Publish("hello", "1.0.0");
  Start();
  ASSERT_TRUE(probe_.WaitUntil(
      [&] { return log_->Has("[WARN] 动作执行失败 hello@1.0.0#install: " + why); }));
  ASSERT_TRUE(probe_.WaitUntil([&] {
    auto s = runtime::ReadStatus();
    return s && s->LastFailure && s->LastFailure->Action == "hello@1.0.0#install" &&
           s->LastFailure->Error == why;
  }));
}

TEST_F(DaemonTest, UnsetHooksFailTheirActions) {
  install_ = nullptr;
  remove_ = nullptr;
  Publish("hello", "1.0.0");
  Start();
  ASSERT_TRUE(probe_.WaitUntil([&] { return log_->Has(kInstallHookUnset); }));
}

TEST_F(DaemonTest, WithoutAStoredTokenTheDaemonStopsAndSaysWhy) {
  fs::remove(home_.DataDir() / "device_refresh_token");
  Make(DaemonOptions()).Run(Context::Background());
  auto s = runtime::ReadStatus();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, "stopped");
  EXPECT_THAT(s->Detail, HasSubstr("设备未注册"));
  EXPECT_TRUE(log_->Has("[ERROR] 初始化失败,停止并等待人工介入"));
}

TEST_F(DaemonTest, ASecondDaemonLeavesTheFirstAlone) {
  Start();
  ASSERT_TRUE(probe_.WaitUntil([&] { return log_->Has("SSE 已连接"); }));
  auto before = runtime::ReadStatus();
  ASSERT_TRUE(before);
  Daemon second(DaemonOptions());
  second.Run(Context::Background());
  EXPECT_TRUE(log_->Has("已有 daemon 实例在运行,退出"));
  auto after = runtime::ReadStatus();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->State, "running");
  EXPECT_EQ(after->Pid, before->Pid);
}

TEST_F(DaemonTest, ShutdownOverIPCStopsAForegroundDaemon) {
  Start();
  ASSERT_TRUE(probe_.WaitUntil([&] { return log_->Has("daemon IPC 上线"); }));
  auto reply = ipc::SendIPCArgTimeout("shutdown", "", std::chrono::seconds(5));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_TRUE(reply->OK);
  ASSERT_TRUE(probe_.WaitUntil([&] { return log_->Has("daemon 退出"); }));
}

// With the stream down, the heartbeat is what notices a newer revision.
TEST_F(DaemonTest, HeartbeatPullsANewerRevision) {
  Publish("hello", "1.0.0");
  Publish("world", "3.0.0");
  Control("POST", "/__control/faults",
          {{"path", "/api/skill/agent/events/stream"}, {"kind", "status"}, {"status", 503}});
  Options o = DaemonOptions();
  o.HeartbeatPeriod = milliseconds(100);
  Start(std::move(o));
  ASSERT_TRUE(probe_.WaitUntil([&] { return hooks_.Saw("install hello@1.0.0"); }));
  Control(
      "POST", "/__control/seed",
      {{"devices", {{{"deviceId", "dev-1"}, {"user", "alice"}, {"groups", {"team", "extra"}}}}}});
  ASSERT_TRUE(probe_.WaitUntil([&] { return hooks_.Saw("install world@3.0.0"); }));
  EXPECT_FALSE(log_->Has("SSE 已连接"));
  auto beats = Requests("/api/skill/agent/heartbeat");
  ASSERT_FALSE(beats.empty());
}

// A resource the user installed is checked for newer versions; the update
// waits for the user and is announced once.
TEST_F(DaemonTest, InstalledUpdateScanAnnouncesUpdatesOfTheUsersResources) {
  Publish("hello", "1.0.0");
  Publish("tool", "1.0.0");
  Publish("tool", "1.2.0");
  ASSERT_TRUE(RecordInstalled("tool", "1.0.0", true));
  Start();
  ASSERT_TRUE(probe_.WaitUntil([&] { return log_->Has("已装 skill 更新扫描:发现 1 项可更新"); }));
  ASSERT_TRUE(probe_.WaitUntil(
      [&] { return log_->Has("待确认动作: update tool@1.2.0 (来源 [skill_event])"); }));
  EXPECT_FALSE(hooks_.Saw("install tool@1.2.0"));
}

// A skill of the user's own (from a local folder or git) under a registry
// package's name is not the registry's to update: neither the scan nor the
// published event plans anything for it.
TEST_F(DaemonTest, UpdatesFromTheRegistryAreForRegistryInstallationsOnly) {
  Publish("tool", "1.0.0");
  Publish("tool", "1.2.0");
  Publish("other", "1.0.0");
  Publish("other", "1.1.0");
  ASSERT_TRUE(RecordInstalled("tool", "1.0.0", true, "local"));
  ASSERT_TRUE(RecordInstalled("other", "1.0.0", true));
  Start();
  ASSERT_TRUE(probe_.WaitUntil([&] { return log_->Has("已装 skill 更新扫描:发现 1 项可更新"); }));
  ASSERT_TRUE(probe_.WaitUntil([&] { return Queued("other@1.1.0#update"); }));
  for (const auto& a : Queue().Actions) EXPECT_NE(a.SkillName, "tool") << a.Key();
}

// The daemon installed hello for the group; the user then put their own in
// its place. When the group drops hello, the daemon leaves the user's alone
// and forgets that it ever installed it.
TEST_F(DaemonTest, WhatTheUserReplacedIsLeftAloneWhenTheGroupDropsIt) {
  Publish("hello", "1.0.0");
  Publish("world", "3.0.0");
  Start();
  ASSERT_TRUE(probe_.WaitUntil([&] { return hooks_.Saw("install hello@1.0.0"); }));
  ASSERT_TRUE(probe_.WaitUntil([&] { return QueueSettled(); }));
  ASSERT_TRUE(RecordInstalled("hello", "0.0.1", true, "local"));

  Control("POST", "/__control/seed",
          {{"devices", {{{"deviceId", "dev-1"}, {"user", "alice"}, {"groups", {"extra"}}}}}});
  ASSERT_TRUE(probe_.WaitUntil([&] {
    return log_->Has("hello 已由用户换成自己的安装(来源 local),daemon 不再管理,保持原样");
  }));
  EXPECT_FALSE(hooks_.Saw("remove hello"));
  EXPECT_EQ(InstalledVersion("hello"), "0.0.1");
  auto st = store::Store::Open();
  ASSERT_TRUE(st);
  auto sources = st->LoadInstallSources();
  ASSERT_TRUE(sources);
  EXPECT_FALSE(sources->Sources.contains("hello"));
}

// The server's subscription switch is off: queued actions wait.
TEST_F(DaemonTest, SubscriptionSwitchOffHoldsTheQueue) {
  Publish("hello", "1.0.0");
  Control("POST", "/__control/seed",
          {{"devices",
            {{{"deviceId", "dev-1"},
              {"user", "alice"},
              {"groups", {"team"}},
              {"subscriptionEnabled", false}}}}});
  Start();
  ASSERT_TRUE(probe_.WaitUntil([&] { return log_->Has("订阅软开关关闭,暂停自动执行"); }));
  EXPECT_TRUE(Queued("hello@1.0.0#install"));
  EXPECT_TRUE(hooks_.Calls().empty());
}

// A refused credential keeps the daemon up and retrying; a shutdown still
// stops it at once, and the status keeps saying why.
TEST_F(DaemonTest, ShutdownDuringAuthenticationRetriesKeepsCredentialExpired) {
  std::ofstream(home_.DataDir() / "device_refresh_token") << "r-unknown\n";
  Start();
  ASSERT_TRUE(probe_.WaitUntil([&] {
    auto s = runtime::ReadStatus();
    return s && s->State == "credential_expired";
  }));
  auto reply = ipc::SendIPCArgTimeout("shutdown", "", std::chrono::seconds(5));
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_TRUE(
      probe_.WaitUntil([&] { return log_->Has("daemon 退出(保留 credential_expired 状态)"); }));
  Stop();
  auto s = runtime::ReadStatus();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, "credential_expired");
}

TEST(PickLanIPTest, PrefersPrivateAddressesOfRealInterfaces) {
  auto v4 = [](std::string name, std::array<std::uint8_t, 4> b, bool up = true,
               bool loopback = false) {
    platform::InterfaceAddress a;
    a.Name = std::move(name);
    a.Up = up;
    a.Loopback = loopback;
    std::copy(b.begin(), b.end(), a.Bytes.begin());
    return a;
  };
  auto mapped = [](std::string name, std::array<std::uint8_t, 4> b) {
    platform::InterfaceAddress a;
    a.Name = std::move(name);
    a.Up = true;
    a.IPv6 = true;
    a.Bytes[10] = 0xff;
    a.Bytes[11] = 0xff;
    std::copy(b.begin(), b.end(), a.Bytes.begin() + 12);
    return a;
  };
  platform::InterfaceAddress v6;
  v6.Name = "eth0";
  v6.Up = true;
  v6.IPv6 = true;
  v6.Bytes[0] = 0xfe;
  v6.Bytes[1] = 0x80;
  struct Case {
    const char* name;
    std::vector<platform::InterfaceAddress> in;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", {}, ""},
      {"loopback only", {v4("lo", {127, 0, 0, 1}, true, true)}, ""},
      {"public then private",
       {v4("eth0", {8, 8, 8, 8}), v4("eth1", {192, 168, 1, 5})},
       "192.168.1.5"},
      {"public only", {v4("eth0", {8, 8, 8, 8}), v4("eth1", {9, 9, 9, 9})}, "8.8.8.8"},
      {"down interface skipped", {v4("eth0", {10, 0, 0, 1}, false)}, ""},
      {"virtual names skipped",
       {v4("UTUN3", {10, 0, 0, 1}), v4("awdl0", {10, 0, 0, 2}), v4("llw0", {10, 0, 0, 3}),
        v4("bridge100", {10, 0, 0, 4}), v4("en0", {172, 20, 0, 9})},
       "172.20.0.9"},
      {"172.32 is not private",
       {v4("en0", {172, 32, 0, 1}), v4("en1", {172, 31, 0, 1})},
       "172.31.0.1"},
      {"IPv6 ignored, mapped IPv4 counts", {v6, mapped("eth0", {10, 9, 8, 7})}, "10.9.8.7"},
  };
  for (const auto& c : cases) EXPECT_EQ(PickLanIP(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace hivekit::daemon::testing
