// A daemon against the project's registry server, in a sandbox home, with
// install and remove hooks that only record what they were asked and keep the
// user lock file as a real install would. Every wait is bounded and wakes on
// what the daemon does (a log line, a hook call).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon.hpp"
#include "lock/lock.hpp"
#include "registry-server/server.hpp"
#include "support/home_sandbox.hpp"
#include "support/local_http_server.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::daemon::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;
using std::chrono::milliseconds;

// Wakes waiters whenever the daemon shows a sign of life; a waiter re-checks
// its condition then, and at the latest every 100 ms, for at most its bound.
class Probe {
 public:
  void Poke() {
    {
      std::lock_guard lock(mu_);
      ++pokes_;
    }
    cv_.notify_all();
  }
  // Returns true as soon as done() holds and false once the bound has passed. The condition is
  // tested before the deadline, so it runs at least once even with a zero bound. The bound doesn't
  // interrupt a done() that itself takes long.
  bool WaitUntil(const std::function<bool()>& done, milliseconds bound = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    std::unique_lock lock(mu_);
    while (true) {
      // done() runs without the lock because it may take the log's or the hook list's mutex or
      // call the server. Holding mu_ meanwhile would block any daemon thread that calls Poke.
      lock.unlock();
      bool ok = done();
      lock.lock();
      if (ok) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // A poke that arrives while done() is running finds nobody waiting and isn't remembered; the
      // timeout limits how long such a change can go unnoticed.
      cv_.wait_for(lock, milliseconds(100));
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long pokes_ = 0;
};

class CapturedLog : public runtime::LogOutput {
 public:
  explicit CapturedLog(Probe& probe) : probe_(probe) {}
  // Stores a copy of the line, since a view says nothing about how long its text lives. The lock
  // is released before Poke, so this mutex and the probe's are not held together.
  void Write(std::string_view line) override {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }
    probe_.Poke();
  }
  // Returns a copy, so callers can go through the lines while the daemon keeps logging.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view text) {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  Probe& probe_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// What the fake hooks were asked, in order: "install hello@1.0.0", "remove hello".
class HookLog {
 public:
  explicit HookLog(Probe& probe) : probe_(probe) {}
  // Records the call before poking, so that a woken waiter already finds it in Calls().
  void Add(std::string call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    probe_.Poke();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool Saw(const std::string& call) {
    for (const auto& c : Calls()) {
      if (c == call) return true;
    }
    return false;
  }

 private:
  Probe& probe_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The user lock file as an install from `source` would leave it.
inline Status RecordInstalled(std::string_view name, std::string_view version, bool installed,
                              std::string_view source = model::kLockSourceServer) {
  HK_TRY_ASSIGN(auto path, lock::GetLockPath("user"));
  model::LockFile lf;
  // Starts from the existing file so that entries of other resources survive; without a file it
  // starts empty. A file that can't be read returns its error before anything is written.
  if (fs::exists(path)) {
    HK_TRY_ASSIGN(lf, lock::ReadLock(path));
  }
  if (installed) {
    model::LockEntry e;
    e.Type = "skill";
    e.Version = std::string(version);
    e.Source.Type = std::string(source);
    // Replaces the whole entry, so installing 1.1.0 over 1.0.0 leaves one entry with the new
    // version.
    lf.Resources[std::string(name)] = e;
  } else {
    // Erasing a name that isn't there changes nothing, so a repeated removal still succeeds.
    lf.Resources.erase(std::string(name));
  }
  fs::create_directories(path.parent_path());
  return lock::WriteLock(path, lf);
}

// Begins with the ZIP signature but holds no real archive; the default install hook doesn't unpack
// anything.
const std::string kArchive = std::string("PK\x03\x04", 4) + "archive bytes";

// SetUp starts a seeded server, writes the device's credential into the sandbox home and prepares
// the hooks. A test then runs the daemon on a thread with Start, or only prepares it with Ready,
// triggers work through Publish or Control, and waits on probe_ until the log, the hooks, the
// store or the lock file show the result.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved for TearDown. The optional tells an unset variable, which then simply stays unset,
    // from one set to an empty string.
    if (const char* t = std::getenv("MAV_CLI_TEST")) old_test_env_ = t;
    ::unsetenv("MAV_CLI_TEST");
    registryserver::Options o;
    o.DataDir = data_.path();
    o.TestControl = true;
    // The device belongs to alice and only to team, so hello is its skill from the start while
    // world needs membership of extra. The caret policy accepts 1.2.0 but not 2.0.0.
    auto seed = registryserver::ParseSeed(json::parse(R"({
      "users": [{"name": "alice", "token": "t-alice"}],
      "groups": [{"name": "team", "skills": [{"name": "hello", "versionPolicy": "^1.0.0"}]},
                 {"name": "extra", "skills": [{"name": "world", "versionPolicy": "latest"}]}],
      "devices": [{"deviceId": "dev-1", "refreshToken": "r-1", "user": "alice",
                   "groups": ["team"]}]
    })"));
    ASSERT_TRUE(seed) << seed.error().message();
    o.Preload = *seed;
    auto started = registryserver::Server::Start(std::move(o));
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    http_ = std::make_unique<httplib::Client>(server_->URL());

    fs::create_directories(home_.DataDir());
    // Must equal the seeded refreshToken, or the device can't authenticate. The temporary stream
    // closes at the end of the statement, so the file is complete before a daemon is built.
    std::ofstream(home_.DataDir() / "device_refresh_token") << "r-1\n";

    install_ = [this](const Context&, std::string_view name, std::string_view version,
                      std::string_view token) -> Outcome<void> {
      // Fails before recording anything, so an install without a token shows up neither in the
      // lock file nor in the hook calls.
      if (token.empty()) return Fail("no device token");
      // The lock file is written before the call is logged: a test woken by the hook entry can
      // read the installed version at once. The remove hook keeps the same order.
      HK_TRY(RecordInstalled(name, version, true));
      hooks_.Add("install " + std::string(name) + "@" + std::string(version));
      return {};
    };
    remove_ = [this](const Context&, std::string_view name) -> Outcome<void> {
      HK_TRY(RecordInstalled(name, "", false));
      hooks_.Add("remove " + std::string(name));
      return {};
    };
  }

  void TearDown() override {
    // The daemon thread has to end first, since it uses the hooks, the log and the server that are
    // handled below.
    Stop();
    if (HasFailure()) {
      for (const auto& l : log_->Lines()) std::cerr << "daemon log: " << l;
      for (const auto& c : hooks_.Calls()) std::cerr << "hook: " << c << "\n";
    }
    // Null when SetUp failed before the server started; TearDown runs even then.
    if (server_) server_->Stop();
    if (old_test_env_) ::setenv("MAV_CLI_TEST", old_test_env_->c_str(), 1);
  }

  Options DaemonOptions() {
    Options o;
    o.Version = "2.4.10";
    // An hour is far beyond the 20 second default wait, so heartbeats and scans don't fire by
    // period during a test; one that needs them sets a shorter period. The retry delays below are
    // short so that reconnecting fits within the bound.
    o.HeartbeatPeriod = std::chrono::hours(1);
    o.InstalledScanPeriod = std::chrono::hours(1);
    o.StreamFirstRetry = milliseconds(50);
    o.StreamMaxRetry = milliseconds(400);
    o.Device.FirstRetry = milliseconds(50);
    o.Device.MaxRetry = milliseconds(200);
    // Captures the address by value, so the callback doesn't depend on the fixture.
    o.Device.BaseURL = [url = server_->URL()] { return url; };
    o.LogOutput = log_;
    o.LanIP = [] { return std::string("10.1.2.3"); };
    // Copies the hook as it is now. Replacing install_ or remove_ after this call has no effect on
    // these options.
    o.Install = install_;
    o.Remove = remove_;
    return o;
  }

  // Builds the daemon; `Start` runs it on a thread of its own.
  Daemon& Make(Options o) {
    // Destroys any earlier daemon, so one that is running must be stopped first.
    daemon_ = std::make_unique<Daemon>(std::move(o));
    return *daemon_;
  }
  // Starting again requires Stop() in between, because assigning to a std::thread that is still
  // joinable terminates the process.
  Daemon& Start(std::optional<Options> o = std::nullopt) {
    Make(o ? std::move(*o) : DaemonOptions());
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel_ = cancel;
    thread_ = std::thread([this, ctx] { daemon_->Run(ctx); });
    return *daemon_;
  }
  // Cancels the context and waits for Run to return. The daemon object remains for inspection.
  // TearDown calls this again after a test's own Stop, or when nothing was started, and joinable()
  // then skips the join.
  void Stop() {
    cancel_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  // Local initialisation and authentication only: no tasks run.
  Daemon& Ready() {
    Daemon& d = Make(DaemonOptions());
    auto init = d.InitLocal();
    EXPECT_TRUE(init) << init.error().message();
    auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(20));
    EXPECT_TRUE(d.Authenticate(ctx));
    return d;
  }

  // Publishes `name` at `version` as alice, which also sends the event.
  void Publish(const std::string& name, const std::string& version) {
    httplib::Headers user{{"Cookie", "SESSION=t-alice"}, {"Disable-Snake", "true"}};
    std::string key = "skill/staging/" + name + "-" + version + ".zip";
    auto sign = http_->Post("/api/file/sign_url", user,
                            json{{"uploadType", "s3"},
                                 {"bucketName", "qel-resource-new"},
                                 {"region", "ap-southeast-1"},
                                 {"s3Key", key}}
                                .dump(),
                            "application/json");
    ASSERT_TRUE(sign);
    std::string url = json::parse(sign->body)["data"].value("url", "");
    // Requires the signed address to begin with the server's own, because the next line cuts off
    // that prefix and passes just the path to http_.
    ASSERT_EQ(url.rfind(server_->URL(), 0), 0u) << sign->body;
    auto put = http_->Put(url.substr(server_->URL().size()), kArchive, "");
    ASSERT_TRUE(put && put->status == 200);
    auto pub =
        http_->Post("/api/skill/publish", user,
                    json{{"metadata", {{"name", name}, {"version", version}, {"description", "d"}}},
                         {"objectKey", key},
                         {"releaseNotes", json::array()}}
                        .dump(),
                    "application/json");
    ASSERT_TRUE(pub);
    // The result is read from meta.code in the body; a missing code becomes -1 and therefore
    // fails.
    ASSERT_EQ(json::parse(pub->body)["meta"].value("code", -1), 0) << pub->body;
  }

  // Any method other than POST or DELETE is sent as GET, without the body. No answer gives JSON
  // null and unparsable text gives a discarded value instead of an exception, so callers test the
  // type before reading.
  json Control(const std::string& method, const std::string& path, const json& body = nullptr) {
    httplib::Result res = method == "POST"     ? http_->Post(path, body.dump(), "application/json")
                          : method == "DELETE" ? http_->Delete(path)
                                               : http_->Get(path);
    if (!res) return nullptr;
    return json::parse(res->body, nullptr, false);
  }
  // Requests the server received for `path`, oldest first.
  std::vector<json> Requests(const std::string& path) {
    std::vector<json> out;
    json all = Control("GET", "/__control/requests");
    // Accepts the list either wrapped in "data" or bare. An answer in neither form yields an empty
    // result, which looks the same as no requests.
    const json& list = all.is_object() && all.contains("data") ? all["data"] : all;
    if (!list.is_array()) return out;
    for (const auto& r : list) {
      if (r.value("path", "") == path) out.push_back(r);
    }
    return out;
  }
  // Returns -1 when the server gives no usable answer, so a wait for zero open streams isn't met
  // by a failed request.
  int OpenStreams() {
    json r = Control("GET", "/__control/streams");
    return r.is_object() ? r["data"].value("count", -1) : -1;
  }

  // Opens the store anew on each call instead of asking the daemon object. Failure gives a default
  // state, so a polling test simply tries again.
  store::ClientState ClientState() {
    auto st = store::Store::Open();
    if (!st) return {};
    auto cs = st->LoadClientState();
    return cs ? *cs : store::ClientState{};
  }
  store::PendingActions Queue() {
    auto st = store::Store::Open();
    if (!st) return {};
    auto q = st->LoadActions();
    return q ? *q : store::PendingActions{};
  }
  // Every queued action has run (the processor writes its statuses last).
  bool QueueSettled() {
    auto q = Queue();
    // An empty queue must not count as settled: all_of is true for no elements, and a wait would
    // end before the daemon had queued anything. Failed actions count as settled too, so success
    // needs its own check.
    return !q.Actions.empty() && std::ranges::all_of(q.Actions, [](const auto& a) {
      return a.Status == store::kStatusSucceeded || a.Status == store::kStatusFailed;
    });
  }
  bool Queued(const std::string& key) {
    for (const auto& a : Queue().Actions) {
      if (a.Key() == key) return true;
    }
    return false;
  }
  // An empty string covers no lock file, an unreadable one and a name not in it, which lets a test
  // wait for either an install or a removal.
  std::string InstalledVersion(const std::string& name) {
    auto path = lock::GetLockPath("user");
    if (!path || !fs::exists(*path)) return "";
    auto lf = lock::ReadLock(*path);
    if (!lf) return "";
    auto it = lf->Resources.find(name);
    return it == lf->Resources.end() ? "" : it->second.Version;
  }

  testsupport::ScratchDir data_;
  testsupport::HomeSandbox home_;
  std::optional<std::string> old_test_env_;
  std::unique_ptr<registryserver::Server> server_;
  std::unique_ptr<httplib::Client> http_;
  // Must be declared before log_ and hooks_, which keep references to it: members are built in
  // this order and destroyed in reverse.
  Probe probe_;
  std::shared_ptr<CapturedLog> log_ = std::make_shared<CapturedLog>(probe_);
  HookLog hooks_{probe_};
  // What the daemon's actions run; a test may replace either before Start.
  InstallAction install_;
  RemoveAction remove_;
  std::unique_ptr<Daemon> daemon_;
  Context::Canceller cancel_;
  std::thread thread_;
};

}  // namespace hivekit::daemon::testing
