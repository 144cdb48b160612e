#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/device/device.hpp"
#include "daemon/runtime/runtime.hpp"
#include "registry-server/server.hpp"
#include "support/local_http_server.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::daemon::device {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ScratchDir;

// The token worker may log while the test thread reads, hence the lock. Lines returns a copy, so a
// test can inspect it while logging goes on.
class Captured : public runtime::LogOutput {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Counts wake-ups of the token worker and lets a test wait (bounded) for them.
class WakeCounter {
 public:
  // The count with this wake-up.
  int Add() {
    int n = 0;
    {
      std::lock_guard lock(mu_);
      n = ++count_;
    }
    cv_.notify_all();
    return n;
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ >= n; });
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A session's surroundings: a log to read, a status file, a token file.
struct Harness {
  // The status writer is built first because the session takes a reference to it, so its device id
  // callback has to cope with a session that is still null. That callback captures this, so a
  // Harness must stay where it was built.
  explicit Harness(std::string base_url, Settings settings = {}) {
    settings.BaseURL = [url = std::move(base_url)] { return url; };
    status = std::make_unique<runtime::StatusWriter>(
        dir.path() / "status.json", runtime::AgentIdentity{},
        [this] { return session ? session->CurrentDeviceID() : std::string(); });
    session =
        std::make_unique<Session>(CredStore(token_file()), logger, *status, std::move(settings));
  }
  fs::path token_file() const { return dir.path() / "device_refresh_token"; }
  // Opening the stream truncates the file, so the new token replaces the old one whole.
  void SetToken(const std::string& t) { std::ofstream(token_file()) << t; }
  // A missing or unreadable file gives a default StatusInfo, so a test fails on the field it
  // compares instead of reading an empty result.
  runtime::StatusInfo Status() {
    auto s = runtime::ReadStatus(dir.path() / "status.json");
    return s ? *s : runtime::StatusInfo{};
  }

  // Declaration order matters: logger needs out when it is built, and session comes last so that
  // it is destroyed before the status writer and logger it was given.
  ScratchDir dir;
  std::shared_ptr<Captured> out = std::make_shared<Captured>();
  runtime::Logger logger{out};
  std::unique_ptr<runtime::StatusWriter> status;
  std::unique_ptr<Session> session;
};

// The project's registry server with device dev-1 (refresh token "r-1") bound to alice.
class DeviceAuthTest : public ::testing::Test {
 protected:
  // A fresh server for each test, because a successful refresh spends "r-1" and a later test could
  // not use it again.
  void SetUp() override {
    registryserver::Options opts;
    opts.DataDir = data_.path() / "registry";
    opts.TestControl = true;
    registryserver::SeedUser alice;
    alice.Name = "alice";
    opts.Preload.Users.push_back(alice);
    registryserver::SeedDevice dev;
    dev.DeviceId = "dev-1";
    dev.RefreshToken = "r-1";
    dev.User = "alice";
    opts.Preload.Devices.push_back(dev);
    auto server = registryserver::Server::Start(std::move(opts));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  // A failed request marks the test as failed but returns from this helper alone; the calling test
  // runs on.
  void Fault(const nlohmann::json& fault) {
    httplib::Client cli(server_->URL());
    auto res = cli.Post("/__control/faults", fault.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200);
  }
  std::string URL() const { return server_->URL(); }

  // Settings whose retry waits are recorded instead of slept; the context
  // counts as ended once `limit` waits were asked for.
  Settings Recording(std::vector<milliseconds>& delays, size_t limit,
                     std::function<void()> on_wait = {}) {
    Settings s;
    // delays is held by reference and must outlive the session, so the tests declare it before the
    // Harness. Returning true ends the retries: with a limit of 7 the seventh wait is still
    // recorded and then reported as ended.
    s.Wait = [&delays, limit, on_wait](const Context&, milliseconds d) {
      delays.push_back(d);
      if (on_wait) on_wait();
      return delays.size() >= limit;
    };
    return s;
  }

 private:
  ScratchDir data_;
  std::unique_ptr<registryserver::Server> server_;
};

// The limit of 100 is not meant to be reached: the first attempt must succeed, as the empty delays
// confirm. The line feed written after the token shows that it is trimmed before use.
TEST_F(DeviceAuthTest, AuthenticatesRotatesTheTokenAndServesWithTheAccessToken) {
  std::vector<milliseconds> delays;
  Harness h(URL(), Recording(delays, 100));
  h.SetToken("r-1\n");
  ASSERT_TRUE(h.session->AuthWithRetry(Context::Background()));
  EXPECT_TRUE(delays.empty());

  std::string rotated = testsupport::ReadFile(h.token_file());
  EXPECT_THAT(rotated, ::testing::MatchesRegex("[0-9a-f]{16,}"));
  EXPECT_EQ(h.session->CurrentDeviceID(), "dev-1");
  EXPECT_FALSE(h.session->CurrentAccess().empty());
  EXPECT_GT(h.session->AccessExpiry(), 0);

  auto me = h.session->APIClient().AgentMe(Context::Background());
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_EQ(me->DeviceID, "dev-1");

  // The spent token is refused from now on, as a dead credential, and the
  // access token in use stays.
  std::string access = h.session->CurrentAccess();
  // "r-1" is passed directly because the token file already holds its successor.
  auto spent = h.session->RefreshAccess(Context::Background(), "r-1");
  ASSERT_FALSE(spent);
  EXPECT_TRUE(IsRefreshDead(spent.error()));
  EXPECT_THAT(spent.error().message(),
              StartsWith("设备凭证已失效或绑定用户失权,请重新登录或到 Web 端确认账号权限: "
                         "server 请求失败 (http=200 code=20002)"));
  EXPECT_EQ(h.session->CurrentAccess(), access);
  EXPECT_EQ(testsupport::ReadFile(h.token_file()), rotated);
}

// Delays double from 2 s up to a cap of 30 s: 2, 4, 8, 16, then 30 in place of 32. There is one
// warning per wait, so the fifth line, index 4, is the first to name the capped delay.
TEST_F(DeviceAuthTest, DeadCredentialAtStartRetriesWithGrowingDelaysAndSaysSo) {
  std::vector<milliseconds> delays;
  Harness h(URL(), Recording(delays, 7));
  h.SetToken("r-unknown-to-the-server");
  EXPECT_FALSE(h.session->AuthWithRetry(Context::Background()));
  EXPECT_EQ(delays,
            (std::vector<milliseconds>{milliseconds(2000), milliseconds(4000), milliseconds(8000),
                                       milliseconds(16000), milliseconds(30000),
                                       milliseconds(30000), milliseconds(30000)}));
  auto status = h.Status();
  EXPECT_EQ(status.State, "credential_expired");
  EXPECT_THAT(status.Detail, StartsWith("设备凭证已失效或绑定用户失权"));
  auto lines = h.out->Lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_THAT(lines[0], HasSubstr("[WARN] 设备凭证暂不可用(保持在线,将持续重试,2s 后): "
                                  "设备凭证已失效或绑定用户失权"));
  EXPECT_THAT(lines[4], HasSubstr("将持续重试,30s 后"));
  // The token must not reach the log, even when the server refuses it.
  for (const auto& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("r-unknown")));
}

// The fault's count of 1 makes the first refresh fail with 503 and lets the second through, so a
// single wait of 2 s is recorded. Neither the failure nor the success after it may write a status,
// so the file must not exist at all.
TEST_F(DeviceAuthTest, TemporaryFailureIsRetriedWithoutTouchingTheStatus) {
  Fault({{"path", "/api/skill/agent/token/refresh"},
         {"kind", "status"},
         {"status", 503},
         {"count", 1}});
  std::vector<milliseconds> delays;
  Harness h(URL(), Recording(delays, 100));
  h.SetToken("r-1");
  ASSERT_TRUE(h.session->AuthWithRetry(Context::Background()));
  EXPECT_EQ(delays, std::vector<milliseconds>{milliseconds(2000)});
  auto lines = h.out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[WARN] 鉴权暂时失败(将重试,2s 后): server 请求失败 (http=503"));
  EXPECT_FALSE(fs::exists(h.dir.path() / "status.json"));
}

TEST_F(DeviceAuthTest, MissingTokenFileIsTemporaryUntilATokenAppears) {
  std::vector<milliseconds> delays;
  // The wait callback has to be made before the Harness it writes through exists, so it goes
  // through a pointer that is set right after construction. It runs during the first wait; the
  // next attempt reads the file anew, finds the token and succeeds.
  Harness* harness = nullptr;
  Harness h(URL(), Recording(delays, 100, [&] { harness->SetToken("r-1"); }));
  harness = &h;
  ASSERT_TRUE(h.session->AuthWithRetry(Context::Background()));
  EXPECT_EQ(delays.size(), 1u);
  auto lines = h.out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("鉴权暂时失败(将重试,2s 后): 设备未注册(无 refresh token)"));
}

TEST_F(DeviceAuthTest, ContextEndedDuringTheWaitStopsTheRetries) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  Settings s;
  // No Wait is given, so the session's own wait runs. With a minute before the first retry, a wait
  // that ignored the context would hold the test up. Whether Cancel lands before or during the
  // wait, the result is false.
  s.FirstRetry = milliseconds(60000);
  Harness h(URL(), s);
  std::thread stopper([&cancel] { cancel.Cancel(); });
  EXPECT_FALSE(h.session->AuthWithRetry(ctx));
  stopper.join();
}

// A token registered while the daemon waits to retry is tried at once, not
// after the wait (here an hour; the context gives up long before).
TEST_F(DeviceAuthTest, ARefreshAskedForDuringTheStartUpWaitRetriesAtOnce) {
  Settings s;
  s.FirstRetry = std::chrono::hours(1);
  Harness h(URL(), s);
  h.SetToken("r-spent");
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(30));
  std::thread registrar([&h] {
    for (int i = 0; i < 600 && h.Status().State != "credential_expired"; ++i)
      std::this_thread::sleep_for(milliseconds(50));
    h.SetToken("r-1");
    h.session->SignalRefresh();
  });
  EXPECT_TRUE(h.session->AuthWithRetry(ctx));
  registrar.join();
  EXPECT_EQ(h.session->CurrentDeviceID(), "dev-1");
}

// RefreshAccess gets the token as an argument, so it does not depend on reading the blocked path.
// When the save fails, access token, device id and expiry must stay unset: the session may not run
// on a rotation that is not on disk.
TEST_F(DeviceAuthTest, UnsavedRotatedTokenKeepsTheOldAccessToken) {
  Harness h(URL());
  // A folder in place of the token file: the rotated token cannot be saved.
  fs::create_directories(h.token_file() / "x");
  auto refreshed = h.session->RefreshAccess(Context::Background(), "r-1");
  ASSERT_FALSE(refreshed);
  EXPECT_THAT(refreshed.error().message(), StartsWith("write " + h.token_file().string() + ": "));
  EXPECT_EQ(h.session->CurrentAccess(), "");
  EXPECT_EQ(h.session->CurrentDeviceID(), "");
  EXPECT_EQ(h.session->AccessExpiry(), 0);
}

TEST_F(DeviceAuthTest, ForcedRefreshOnTheWorkerReportsDeadAndRecoveredCredentials) {
  WakeCounter wakes;
  Settings s;
  s.TokenTick = std::chrono::hours(1);  // only forced refreshes in this test
  // The checks below rely on this being called after a wake-up has been handled: they read the
  // status and the log as soon as WaitFor returns.
  s.OnTokenWake = [&wakes] { wakes.Add(); };
  Harness h(URL(), s);
  h.SetToken("r-1");
  ASSERT_TRUE(h.session->InitAuth(Context::Background()));
  std::string good = testsupport::ReadFile(h.token_file());
  std::string access = h.session->CurrentAccess();

  auto [ctx, cancel] = Context::Background().WithCancel();
  // The init capture gives the thread its own copy of the context; cancelling through cancel still
  // reaches it.
  std::thread worker([&, ctx = ctx] { h.session->TokenWorker(ctx); });

  // The worker takes the token from the file at each refresh, so changing the file is enough to
  // make the credential fail now and work again further down.
  h.SetToken("r-spent");
  h.session->SignalRefresh();
  ASSERT_TRUE(wakes.WaitFor(1));
  EXPECT_EQ(h.Status().State, "credential_expired");
  EXPECT_THAT(h.Status().Detail, StartsWith("设备凭证已失效或绑定用户失权"));
  EXPECT_EQ(h.session->CurrentAccess(), access);
  auto lines = h.out->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(),
              HasSubstr("[WARN] 设备凭证暂不可用(保持在线,将持续重试): 设备凭证已失效"));

  // This is the rotated token that InitAuth saved and nobody has spent yet, so the server still
  // accepts it. Recovery sets the state back to running and clears the detail.
  h.SetToken(good);
  h.session->SignalRefresh();
  ASSERT_TRUE(wakes.WaitFor(2));
  EXPECT_EQ(h.Status().State, "running");
  EXPECT_EQ(h.Status().Detail, "");
  EXPECT_EQ(h.Status().DeviceID, "dev-1");
  EXPECT_NE(h.session->CurrentAccess(), access);

  cancel.Cancel();
  worker.join();
}

// A server that does not rotate on every call answers without a new refresh
// token; the stored one stays the device's credential.
TEST(RefreshAccess, AReplyWithoutANewRefreshTokenKeepsTheStoredOne) {
  struct Case {
    const char* name;
    nlohmann::json data;
  };
  const nlohmann::json base = {{"deviceId", "dev-1"}, {"accessToken", "a-new-access-token"}};
  auto with = [&](const nlohmann::json& token) {
    nlohmann::json d = base;
    d["refreshToken"] = token;
    return d;
  };
  const Case cases[] = {
      {"empty", with("")},
      {"null", with(nullptr)},
      {"blank", with(" \t ")},
      {"absent", base},
  };
  for (const auto& c : cases) {
    testsupport::LocalHttpServer srv([&](httplib::Server& s) {
      s.Post("/api/skill/agent/token/refresh",
             [&](const httplib::Request&, httplib::Response& res) {
               res.set_content(nlohmann::json{{"data", c.data}, {"meta", {{"code", 0}}}}.dump(),
                               "application/json");
             });
    });
    Harness h(srv.URL());
    h.SetToken("r-stored-token\n");
    ASSERT_TRUE(h.session->InitAuth(Context::Background())) << c.name;
    EXPECT_EQ(testsupport::ReadFile(h.token_file()), "r-stored-token\n") << c.name;
    EXPECT_EQ(h.session->CurrentAccess(), "a-new-access-token") << c.name;
    EXPECT_EQ(h.session->CurrentDeviceID(), "dev-1") << c.name;
  }
}

// A command that needs the device exchanges the stored token only while no
// one else does: the server spends a refresh token once.
TEST(ExchangeStoredToken, WaitsForTheExchangeLockThenRotatesTheToken) {
  std::atomic<int> calls{0};
  std::string presented;
  testsupport::LocalHttpServer srv([&](httplib::Server& s) {
    s.Post("/api/skill/agent/token/refresh", [&](const httplib::Request& req,
                                                 httplib::Response& res) {
      ++calls;
      presented = req.get_header_value("refresh-token");
      nlohmann::json data = {
          {"deviceId", "dev-1"}, {"accessToken", "a-for-the-command"}, {"refreshToken", "r-next"}};
      res.set_content(nlohmann::json{{"data", data}, {"meta", {{"code", 0}}}}.dump(),
                      "application/json");
    });
  });
  ScratchDir dir;
  CredStore creds(dir.path() / "device_refresh_token");
  ASSERT_TRUE(creds.SaveRefresh("r-stored"));

  auto held = creds.LockExchange(Context::Background());  // as the daemon's worker would
  ASSERT_TRUE(held) << held.error().message();
  auto [ctx, cancel] = Context::Background().WithTimeout(milliseconds(300));
  auto refused = ExchangeStoredToken(ctx, creds, srv.URL());
  ASSERT_FALSE(refused);
  EXPECT_EQ(calls.load(), 0);
  ASSERT_TRUE(held->Release());

  auto token = ExchangeStoredToken(Context::Background(), creds, srv.URL());
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, "a-for-the-command");
  EXPECT_EQ(presented, "r-stored");
  EXPECT_EQ(testsupport::ReadFile(creds.Path()), "r-next");
}

// The token worker's tick decision, against a server whose access tokens
// expire a set time after each refresh.
TEST(TokenWorker, TicksRefreshOnlyWithinFiveMinutesOfExpiry) {
  struct Case {
    const char* name;
    std::int64_t expires_in_ms;  // 0: the server gives no expiry
    bool forced;
    bool ticks_refresh;
  };
  const Case cases[] = {
      {"four minutes ahead", 4 * 60 * 1000, false, true},
      {"six minutes ahead", 6 * 60 * 1000, false, false},
      {"no expiry", 0, false, false},
      {"no expiry, forced", 0, true, false},
  };
  constexpr int kWakes = 4;
  for (const auto& c : cases) {
    std::atomic<int> refreshes{0};
    testsupport::LocalHttpServer srv([&](httplib::Server& s) {
      s.Post("/api/skill/agent/token/refresh", [&](const httplib::Request&,
                                                   httplib::Response& res) {
        int n = ++refreshes;
        auto now = std::chrono::duration_cast<milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        nlohmann::json data = {{"deviceId", "dev-1"},
                               {"accessToken", "a-" + std::to_string(n)},
                               {"accessTokenExpireAt", c.expires_in_ms ? now + c.expires_in_ms : 0},
                               {"refreshToken", "r-" + std::to_string(n)}};
        res.set_content(nlohmann::json{{"data", data}, {"meta", {{"code", 0}}}}.dump(),
                        "application/json");
      });
    });
    auto [ctx, cancel] = Context::Background().WithCancel();
    WakeCounter wakes;
    Settings s;
    s.TokenTick = milliseconds(5);
    // The worker stops itself after its fourth wake-up has been handled, so
    // no refresh is under way when it is told to stop.
    s.OnTokenWake = [&wakes, cancel = cancel] {
      if (wakes.Add() == kWakes) cancel.Cancel();
    };
    Harness h(srv.URL(), s);
    ASSERT_TRUE(h.session->RefreshAccess(Context::Background(), "r-0")) << c.name;
    if (c.forced) h.session->SignalRefresh();

    std::thread worker([&, ctx = ctx] { h.session->TokenWorker(ctx); });
    bool woke = wakes.WaitFor(kWakes);
    cancel.Cancel();
    worker.join();
    ASSERT_TRUE(woke) << c.name;
    ASSERT_EQ(wakes.Count(), kWakes) << c.name;
    if (c.ticks_refresh) {
      EXPECT_EQ(refreshes.load(), 1 + kWakes) << c.name;
      EXPECT_EQ(testsupport::ReadFile(h.token_file()), "r-" + std::to_string(refreshes.load()))
          << c.name;
    } else {
      EXPECT_EQ(refreshes.load(), 1 + (c.forced ? 1 : 0)) << c.name;
    }
  }
}

}  // namespace
}  // namespace hivekit::daemon::device
