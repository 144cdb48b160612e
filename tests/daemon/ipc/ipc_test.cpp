#include "daemon/ipc/ipc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/home_sandbox.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::daemon::ipc {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::ScratchDir;

// Must be neither root nor the account running the tests, since both of those are served without
// being named as the target.
constexpr platform::Uid kStranger = 4242;

// Answers every command with a recognisable value and records what it was asked.
class FakeHandler : public Handler {
 public:
  // Plain, unlocked text: set it while no command is running.
  std::string fail_with;  // when set, every command fails with this text

  // Returns a copy, because commands are recorded from the server's side while the test reads.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<json> GetStatus(const Context&) override {
    return Answer("status", json{{"state", "running"}});
  }
  Result<json> GetMe(const Context&) override { return Answer("me", json(nullptr)); }
  Status Shutdown(const Context&) override { return Done("shutdown"); }
  Status SyncConfiguration(const Context& ctx) override {
    if (block_sync) {
      // Stays until the connection's context ends, at most 10 s.
      bool ended = ctx.WaitFor(10s);
      std::lock_guard lock(mu_);
      sync_saw_cancel = ended;
      sync_returned = true;
      returned_.notify_all();
    }
    return Done("sync");
  }
  Status Reconnect(const Context&) override { return Done("reconnect"); }
  Status CheckUpdates(const Context&) override { return Done("check-updates"); }
  Result<json> GetPendingActions(const Context&) override {
    return Answer("pending", json::array({json{{"name", "a"}}}));
  }
  Result<json> SubscribeGroup(const Context&, std::string_view group) override {
    return Answer("subscribe " + std::string(group), json{{"subscribedGroups", {group}}});
  }
  Result<json> UnsubscribeGroup(const Context&, std::string_view group) override {
    return Answer("unsubscribe " + std::string(group), json{{"subscribedGroups", json::array()}});
  }

  // True once a blocked sync has returned, waiting at most `limit`.
  bool WaitSyncReturned(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return returned_.wait_for(lock, limit, [&] { return sync_returned; });
  }

  // Set before the server starts. It is atomic because the handler reads it on another thread.
  std::atomic<bool> block_sync = false;
  // Written under mu_ before sync_returned is set, so it may be read without the lock once
  // WaitSyncReturned has given true.
  bool sync_saw_cancel = false;
  bool sync_returned = false;

 private:
  // The call is recorded before a failure is returned, so Calls also lists commands that failed.
  Result<json> Answer(const std::string& call, json value) {
    Record(call);
    if (!fail_with.empty()) return Fail(fail_with);
    return value;
  }
  Status Done(const std::string& call) {
    Record(call);
    if (!fail_with.empty()) return Fail(fail_with);
    return {};
  }
  void Record(const std::string& call) {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
  }
  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<std::string> calls_;
};

// Polls `done` until it holds or `limit` passes; for effects seen only from outside.
template <class F>
bool WaitUntil(F done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The wire tests spell these values out in their expected lines, so a change here has to be made
// there as well.
Identity TestIdentity() { return {"1.4.0", "77", "cli-linux", "/opt/hivekit/hivekit", "user"}; }

// Ignores the stream and claims the given uid. As a server option it fakes the client, as a client
// option it fakes the daemon.
PeerUidReader PlaysUid(platform::Uid uid) {
  return [uid](const platform::LocalStream&) -> Result<platform::Uid> { return uid; };
}

// A server on a socket in a scratch folder, closed at the end of the test.
class IpcServerTest : public ::testing::Test {
 protected:
  // Id and Warn are overwritten whatever the caller passes; Where is kept when set. The other
  // options, such as the size cap or the peer rules, go through untouched.
  void StartServer(ServerOptions opts = {}) {
    opts.Id = TestIdentity();
    if (!opts.Where) opts.Where = where_;
    // Locked because a warning can come while the test reads the list, for instance when a peer is
    // refused.
    opts.Warn = [this](const std::string& text) {
      std::lock_guard lock(mu_);
      warnings_.push_back(text);
    };
    server_ = Server::Start(ctx_, handler_, std::move(opts));
    ASSERT_TRUE(server_->Listening()) << Warnings();
  }
  // The server calls back into this object through Warn and handler_. Closing it here ends that
  // before the members go; mu_ and warnings_ are declared after server_ and would otherwise be
  // destroyed before it.
  void TearDown() override {
    cancel_.Cancel();
    if (server_) server_->Close();
  }
  // The 5 s limit turns a server that does not answer into a failed call instead of a test that
  // hangs. An empty peer reader leaves the client's default check in place.
  Result<IPCResponse> Send(const std::string& command, const std::string& arg = "",
                           PeerUidReader peer = {}) {
    auto [ctx, cancel] = Context::Background().WithTimeout(5s);
    return Call(ctx, IPCRequest{command, arg}, ClientOptions{where_, std::move(peer)});
  }
  // The raw reply line to a raw request line.
  Result<std::string> SendRaw(const std::string& line) {
    auto [ctx, cancel] = Context::Background().WithTimeout(5s);
    HK_TRY_ASSIGN(auto conn, platform::LocalStream::Connect(where_.Path, ctx));
    HK_TRY(conn.WriteAll(line, ctx));
    return conn.ReadLine(kMaxReplyBytes, ctx);
  }
  std::string Warnings() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& w : warnings_) all += w + "\n";
    return all;
  }

  ScratchDir dir_;
  // Socket path, its folder, and whether this is the fallback location. It is built from dir_,
  // which must therefore be declared first. The run folder does not exist yet, so the server has
  // to create it.
  Endpoint where_{dir_.path() / "run" / "daemon.sock", dir_.path() / "run", false};
  Context ctx_;
  Context::Canceller cancel_;
  FakeHandler handler_;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::vector<std::string> warnings_;

 public:
  // Members cannot be named in a structured binding, so the pair is unpacked with tie.
  IpcServerTest() { std::tie(ctx_, cancel_) = Context::Background().WithCancel(); }
};

// The expected lines are compared byte for byte, so key order and the closing line feed are part
// of the format.
TEST(IpcWireTest, RepliesKeepKeyOrderAndLeaveOutEmptyFields) {
  IPCResponse full = NewResponse(TestIdentity());
  full.Data = json{{"state", "running"}};
  // An empty build, artifact, executable and level drop out of the line, and so does a false
  // managedService, but "ok":false stays.
  IPCResponse bare = NewResponse(Identity{"dev", "", "", "", ""});
  bare.OK = false;
  bare.Error = "unknown command: x";
  // Data holding null is written as "data":null, while unset Data leaves the key out; decoding has
  // to keep the two apart.
  IPCResponse null_data = NewResponse(Identity{"dev", "", "", "", "system"});
  null_data.Data = json(nullptr);

  // The table holds references, so the three responses above must outlive it.
  struct Case {
    const IPCResponse& resp;
    std::string line;
  } cases[] = {
      {full,
       R"({"protocolVersion":1,"daemonVersion":"1.4.0","daemonBuild":"77","daemonArtifact":"cli-linux",)"
       R"("daemonExecutable":"/opt/hivekit/hivekit","serviceLevel":"user","managedService":true,)"
       R"("ok":true,"data":{"state":"running"}})"
       "\n"},
      {bare,
       R"({"protocolVersion":1,"daemonVersion":"dev","ok":false,"error":"unknown command: x"})"
       "\n"},
      {null_data,
       R"({"protocolVersion":1,"daemonVersion":"dev","serviceLevel":"system","managedService":true,"ok":true,"data":null})"
       "\n"},
  };
  for (const auto& c : cases) {
    auto line = EncodeResponse(c.resp);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(*line, c.line);
    auto back = DecodeResponse(*line);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->DaemonVersion, c.resp.DaemonVersion);
    EXPECT_EQ(back->ManagedService, c.resp.ManagedService);
    EXPECT_EQ(back->OK, c.resp.OK);
    EXPECT_EQ(back->Error, c.resp.Error);
    EXPECT_EQ(back->Data, c.resp.Data);
  }
  // A managed-service flag follows the level only for the two service levels.
  EXPECT_FALSE(NewResponse(Identity{"dev", "", "", "", "admin"}).ManagedService);
}

TEST(IpcWireTest, RequestsLeaveOutAnEmptyArgument) {
  EXPECT_EQ(EncodeRequest({"status", ""}).value(), "{\"command\":\"status\"}\n");
  EXPECT_EQ(EncodeRequest({"subscribe-group", "ops&dev"}).value(),
            "{\"command\":\"subscribe-group\",\"arg\":\"ops\\u0026dev\"}\n");
  auto req = DecodeRequest("{\"command\":\"subscribe-group\",\"arg\":\"ops&dev\"}\n");
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->Command, "subscribe-group");
  EXPECT_EQ(req->Arg, "ops&dev");
  EXPECT_FALSE(DecodeRequest("{\"command\":7}\n"));
  EXPECT_FALSE(DecodeRequest("{\"command\":\"me\"} trailing\n"));
}

TEST_F(IpcServerTest, EveryCommandRoundTripsToTheHandler) {
  StartServer();
  struct Case {
    std::string command, arg;
    std::string call;  // what the handler saw
    std::optional<json> data;
  } cases[] = {
      {"status", "", "status", json{{"state", "running"}}},
      {"me", "", "me", json(nullptr)},
      {"shutdown", "", "shutdown", std::nullopt},
      {"reconnect", "", "reconnect", std::nullopt},
      {"sync-configuration", "", "sync", std::nullopt},
      {"check-updates", "", "check-updates", std::nullopt},
      {"pending-actions", "", "pending", json::array({json{{"name", "a"}}})},
      {"subscribe-group", "ops", "subscribe ops", json{{"subscribedGroups", {"ops"}}}},
      {"unsubscribe-group", "ops", "unsubscribe ops", json{{"subscribedGroups", json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto reply = Send(c.command, c.arg);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_TRUE(reply->OK) << reply->Error;
    EXPECT_EQ(reply->ProtocolVersion, 1);
    EXPECT_EQ(reply->DaemonVersion, "1.4.0");
    EXPECT_EQ(reply->DaemonExecutable, "/opt/hivekit/hivekit");
    EXPECT_TRUE(reply->ManagedService);
    EXPECT_EQ(reply->Data, c.data);
    ASSERT_FALSE(handler_.Calls().empty());
    EXPECT_EQ(handler_.Calls().back(), c.call);
  }
}

TEST_F(IpcServerTest, FailuresAndUnknownCommandsReplyNotOkWithTheirText) {
  StartServer();
  auto reply = Send("Status");  // commands are case-sensitive
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_FALSE(reply->OK);
  EXPECT_EQ(reply->Error, "unknown command: Status");

  // The handler's text must reach the client unchanged as Error, and the reply must carry no data.
  // Call itself succeeds, since a reply did arrive.
  handler_.fail_with = "设备鉴权尚未完成";
  reply = Send("subscribe-group", "ops");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_FALSE(reply->OK);
  EXPECT_EQ(reply->Error, "设备鉴权尚未完成");
  EXPECT_FALSE(reply->Data);
}

TEST_F(IpcServerTest, RawLinesGetTheSpecifiedReplies) {
  StartServer();
  // Replies to bad requests start with the full identity too, so a client can tell which daemon
  // refused it. An object without a command is read as the empty command, not as a bad request.
  const std::string identity =
      R"({"protocolVersion":1,"daemonVersion":"1.4.0","daemonBuild":"77","daemonArtifact":"cli-linux",)"
      R"("daemonExecutable":"/opt/hivekit/hivekit","serviceLevel":"user","managedService":true,)";
  struct Case {
    std::string request, reply;
  } cases[] = {
      {"{}\n", identity + R"("ok":false,"error":"unknown command: "})" + "\n"},
      {"not json\n", identity + R"("ok":false,"error":"bad request"})" + "\n"},
      {R"({"command":"me"})"
       "\n",
       identity + R"("ok":true,"data":null})" + "\n"},
      // A request cut short of its line feed is still read.
      {R"({"command":"status"})", identity + R"("ok":true,"data":{"state":"running"}})" + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    std::string request = c.request;
    auto [ctx, cancel] = Context::Background().WithTimeout(5s);
    // SendRaw does not fit here, because the last case has to close its write side between sending
    // and reading.
    auto conn = platform::LocalStream::Connect(where_.Path, ctx);
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(conn->WriteAll(request, ctx));
    if (request.back() != '\n') conn->CloseWrite();  // ends the line by ending the stream
    auto reply = conn->ReadLine(kMaxReplyBytes, ctx);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(*reply, c.reply);
  }
}

// Naming a target admits that exact uid: with 4242 as the target, 4243 is still turned away. Root
// and the daemon's own user need no target.
TEST_F(IpcServerTest, OnlyTheUserTheTargetUserAndRootMayConnect) {
  struct Case {
    const char* name;
    platform::Uid peer;
    std::optional<platform::Uid> target;
    bool served;
  } cases[] = {
      {"stranger", kStranger, std::nullopt, false},
      {"stranger named by --user-sid", kStranger, kStranger, true},
      {"another stranger than the target", kStranger + 1, kStranger, false},
      {"root", 0, std::nullopt, true},
      {"own user", platform::EffectiveUid(), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions opts;
    opts.TargetUid = c.target;
    opts.PeerUid = PlaysUid(c.peer);
    StartServer(opts);
    // Calls pile up over the rounds, so a round is judged by the difference: one more when served,
    // none when refused.
    size_t before = handler_.Calls().size();
    auto reply = Send("status");
    EXPECT_EQ(reply.has_value(), c.served);
    EXPECT_EQ(handler_.Calls().size(), before + (c.served ? 1 : 0));
    if (!c.served) {
      // Warnings pile up as well, but the third case looks for uid=4243, which no earlier round
      // could have logged.
      EXPECT_THAT(Warnings(), HasSubstr("uid=" + std::to_string(c.peer)));
    }
    // The next round listens on the same path, so this server has to give it up first.
    server_->Close();
  }
}

// The client checks who serves the socket before it sends anything, so a command cannot reach
// another user's process. A daemon run by root is accepted.
TEST_F(IpcServerTest, ClientRefusesADaemonOfAnotherUser) {
  StartServer();
  auto reply = Send("shutdown", "", PlaysUid(kStranger));
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().message(), HasSubstr("served by uid 4242"));
  EXPECT_TRUE(handler_.Calls().empty());  // nothing was sent to it
  EXPECT_TRUE(Send("status", "", PlaysUid(0)));
}

TEST_F(IpcServerTest, OversizedRequestIsRefusedUnread) {
  // The request text is 20 characters long. With 43 blanks and the line feed it makes 64 bytes,
  // exactly the cap; with 44 blanks it makes 65 and is refused. Blanks after the object are valid
  // JSON, so size is the sole difference.
  ServerOptions opts;
  opts.MaxRequest = 64;
  StartServer(opts);
  // A line of exactly the cap (line feed included) is read; one byte more is not.
  std::string fits = R"({"command":"status"})" + std::string(64 - 21, ' ') + "\n";
  ASSERT_EQ(fits.size(), 64u);
  auto reply = SendRaw(fits);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_THAT(*reply, HasSubstr(R"("ok":true)"));

  reply = SendRaw(R"({"command":"status"})" + std::string(64 - 20, ' ') + "\n");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_THAT(*reply, HasSubstr(R"x("ok":false,"error":"request too large (over 64 bytes)")x"));
  // One call comes from the line that fitted; the refused one did not reach the handler.
  EXPECT_EQ(handler_.Calls().size(), 1u);
}

// The line has no line feed and the stream stays open, so the refusal has to come from the byte
// count alone and cannot wait for the line to end.
TEST_F(IpcServerTest, DefaultCapRefusesAHugeRequest) {
  StartServer();
  auto reply = SendRaw(std::string(kMaxRequestBytes + 1, 'x'));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_THAT(*reply, HasSubstr("request too large"));
  EXPECT_TRUE(handler_.Calls().empty());
}

// The client gives up after 300 ms while the handler is still blocked. Its connection closing has
// to end the context passed to the handler, or work would go on for nobody.
TEST_F(IpcServerTest, AClientThatHangsUpCancelsTheWorkDoneForIt) {
  handler_.block_sync = true;
  StartServer();
  auto [ctx, cancel] = Context::Background().WithTimeout(300ms);
  auto reply = Call(ctx, IPCRequest{"sync-configuration", ""}, ClientOptions{where_, {}});
  ASSERT_FALSE(reply);
  // The server's task saw its context end well before the handler's own 10 s bound.
  ASSERT_TRUE(handler_.WaitSyncReturned(5000ms));
  EXPECT_TRUE(handler_.sync_saw_cancel);
}

// Cancelling the context is enough, without Close: the socket file has to disappear as well,
// because clients find the daemon by that path.
TEST_F(IpcServerTest, EndingTheContextClosesTheEndpoint) {
  StartServer();
  ASSERT_TRUE(Send("status"));
  cancel_.Cancel();
  // The listener goes away promptly; a client then fails at once instead of waiting.
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(where_.Path); }, 5000ms));
  auto start = std::chrono::steady_clock::now();
  auto reply = Send("status");
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().message(), HasSubstr("dial unix " + where_.Path.string()));
  // Send allows itself 5 s, so finishing within 1 s shows that the connection was refused and did
  // not run into the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// The folder exists beforehand with 0755, so the server must narrow it and not just create it with
// the right mode. The mask 07777 also catches set-id and sticky bits.
TEST_F(IpcServerTest, TheEndpointIsPrivate) {
  fs::create_directories(where_.Dir);
  fs::permissions(where_.Dir, fs::perms(0755));
  StartServer();
  struct stat st {};
  ASSERT_EQ(::lstat(where_.Dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(where_.Path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(IpcServerTest, ALinkedFolderIsNeitherServedNorTrusted) {
  // Someone else's folder planted where the private one belongs.
  ScratchDir elsewhere;
  fs::create_symlink(elsewhere.path(), where_.Dir);
  // Same path and folder, but marked as the fallback location. Server::Start is called directly
  // because StartServer insists on a listening server.
  Endpoint fallback{where_.Path, where_.Dir, true};
  ServerOptions opts;
  opts.Id = TestIdentity();
  opts.Where = fallback;
  std::string warned;
  // Captured by reference, so warned is declared before the server and outlives it.
  opts.Warn = [&](const std::string& text) { warned = text; };
  auto server = Server::Start(ctx_, handler_, opts);
  EXPECT_FALSE(server->Listening());
  EXPECT_THAT(warned, HasSubstr("IPC 命名管道监听失败: insecure folder"));
  // Following the link would have put the socket into the other folder, so that folder must still
  // be empty.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  auto [ctx, cancel] = Context::Background().WithTimeout(2s);
  // The client applies the same folder check and fails before it connects.
  auto reply = Call(ctx, IPCRequest{"status", ""}, ClientOptions{fallback, {}});
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().message(), HasSubstr("insecure folder"));
}

// The fixed value pins the digest: daemon and client derive the name separately and would miss
// each other if it changed. Letter case is folded first, so two spellings of one home give one
// key.
TEST(IpcEndpointTest, PipeKeyIsTheHomesDigestIgnoringCase) {
  EXPECT_EQ(PipeKey("/home/bob"), "201626259ac0e8a5");
  EXPECT_EQ(PipeKey("/HOME/Bob"), PipeKey("/home/bob"));
  EXPECT_NE(PipeKey("/home/alice"), PipeKey("/home/bob"));
  // The sandbox supplies the home folder that PipeName, which takes no argument, works from.
  testsupport::HomeSandbox home;
  EXPECT_EQ(PipeName().value(), R"(\\.\pipe\hivekit-daemon-)" + PipeKey(home.path().string()));
}

// Home, uid and temporary folder are passed in, so the paths need not exist. A Unix socket address
// holds about a hundred bytes: /home/bob gives a path of 34 characters, while the deep home of 106
// would give 131.
TEST(IpcEndpointTest, AHomeTooDeepForASocketFallsBackToAPerUserTemporaryFolder) {
  auto near = ResolveEndpoint("/home/bob", 1000, "/tmp");
  EXPECT_EQ(near.Path, "/home/bob/.hivekit/run/daemon.sock");
  EXPECT_EQ(near.Dir, "/home/bob/.hivekit/run");
  EXPECT_FALSE(near.Fallback);

  std::string deep = "/home/" + std::string(100, 'd');
  auto far = ResolveEndpoint(deep, 1000, "/tmp");
  EXPECT_EQ(far.Dir, "/tmp/hivekit-1000");
  // The uid in the folder separates users, and the key in the file name separates several deep
  // homes of one user.
  EXPECT_EQ(far.Path, "/tmp/hivekit-1000/hivekit-daemon-" + PipeKey(deep) + ".sock");
  EXPECT_TRUE(far.Fallback);
}

TEST(IpcEndpointTest, ADeepHomesDaemonIsReachedThroughTheFallback) {
  ScratchDir tmp_root;
  ScratchDir homes;
  // This folder is never created; the length of its path is what forces the fallback.
  fs::path home = homes.path() / std::string(100, 'h');
  Endpoint where = ResolveEndpoint(home, platform::EffectiveUid(), tmp_root.path());
  ASSERT_TRUE(where.Fallback);
  // A folder left open by an earlier run is closed again.
  fs::create_directories(where.Dir);
  fs::permissions(where.Dir, fs::perms(0755));

  auto [ctx, cancel] = Context::Background().WithCancel();
  FakeHandler handler;
  ServerOptions opts;
  opts.Id = TestIdentity();
  opts.Where = where;
  auto server = Server::Start(ctx, handler, opts);
  ASSERT_TRUE(server->Listening());
  struct stat st {};
  ASSERT_EQ(::lstat(where.Dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  auto [call_ctx, call_cancel] = Context::Background().WithTimeout(5s);
  auto reply = Call(call_ctx, IPCRequest{"status", ""}, ClientOptions{where, {}});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_TRUE(reply->OK);
  // Close has to remove the socket file, so that no later client finds a path without a daemon
  // behind it.
  server->Close();
  EXPECT_FALSE(fs::exists(where.Path));
}

TEST(IpcEndpointTest, UserSidComesFromEitherFormOfTheOption) {
  using Args = std::vector<std::string>;
  // The option without a value yields nothing. An empty "--user-sid=" is passed over and the
  // search goes on, so 1003 is found behind it. A value that is not a number still counts as the
  // sid but gives no uid.
  struct Case {
    Args args;
    std::optional<std::string> sid;
    std::optional<platform::Uid> uid;
  } cases[] = {
      {{"daemon", "run", "--user-sid", "1001"}, "1001", 1001},
      {{"daemon", "run", "--user-sid=1002"}, "1002", 1002},
      {{"daemon", "run", "--user-sid"}, std::nullopt, std::nullopt},
      {{"--user-sid=", "--user-sid", "1003"}, "1003", 1003},
      {{"--user-sid", "S-1-5-21-1"}, "S-1-5-21-1", std::nullopt},
      {{"daemon", "run"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UserSidArg(c.args), c.sid);
    EXPECT_EQ(UserUidArg(c.args), c.uid);
  }
}

// IsRunning asks the daemon first and falls back to the status file when the call fails. The
// sandboxed home has no socket, so this test sees the fallback alone.
TEST(IpcClientTest, WithNoDaemonCallsFailAndTheStatusFileDecides) {
  testsupport::HomeSandbox home;
  auto start = std::chrono::steady_clock::now();
  auto reply = SendIPC("status");
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().message(),
              HasSubstr("dial unix " + (home.DataDir() / "run" / "daemon.sock").string()));
  EXPECT_THAT(reply.error().message(), HasSubstr("no such file or directory"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(IsRunning());  // no status file: stopped

  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // The state must be "running" and the stamp recent: 60 s passes, 120 s does not, and a fresh
  // "starting" does not count. A file that cannot be read means stopped, not an error.
  struct Case {
    const char* name;
    Result<StatusStamp> stamp;
    bool running;
  } cases[] = {
      {"running, written 60 s ago", StatusStamp{"running", now_ms - 60'000}, true},
      {"running, written 120 s ago", StatusStamp{"running", now_ms - 120'000}, false},
      {"starting, written just now", StatusStamp{"starting", now_ms}, false},
      {"unreadable", std::unexpected(Error("parse status.json: bad")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader is a parameter, so the rule can be tried without writing files.
    EXPECT_EQ(IsRunning([&] { return c.stamp; }), c.running);
  }
  // The default reader takes the same two fields from the status file.
  testsupport::WriteFile(home.DataDir() / "run" / "status.json",
                         "{\n  \"state\": \"running\",\n  \"deviceId\": \"\",\n  \"pid\": 9,\n"
                         "  \"updatedAt\": " +
                             std::to_string(now_ms - 60'000) + "\n}\n");
  EXPECT_TRUE(IsRunning());
}

// The stamp says stopped at time 0, so the file alone would give false. The answer over the socket
// takes precedence, and one "status" command is enough to get it.
TEST_F(IpcServerTest, IsRunningWhenTheDaemonAnswersWhateverTheStatusFile) {
  StartServer();
  EXPECT_TRUE(IsRunning(
      [] {
        return Result<StatusStamp>(StatusStamp{"stopped", 0});
      },
      ClientOptions{where_, {}}));
  EXPECT_EQ(handler_.Calls(), std::vector<std::string>{"status"});
}

}  // namespace
}  // namespace hivekit::daemon::ipc
