// `hivekit add <name>` against the local registry server: published, found and
// installed by name; a download that fails its integrity check leaves nothing
// behind; a refused login is renewed once; a worker's token stays on its host.
#include "workflow/registry_add.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/registry_fixture.hpp"
#include "httpx/httpx.hpp"
#include "support/resource_fixture.hpp"
#include "support/scoped_env.hpp"

namespace hivekit::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ReadFile;
using testsupport::ScopedEnv;

class RegistryAddTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // If the server did not start, server_ is null, and Publish below would use it through URL().
    if (HasFatalFailure()) return;
    fs::create_directories(home() / ".claude");
    testsupport::SkillFolder(home() / "src" / "pdf-tools", "pdf-tools");
    Publish(home() / "src" / "pdf-tools");
  }

  fs::path Installed() const { return home() / ".claude" / "skills" / "pdf-tools"; }
  // json::parse throws on text that is not JSON, so the lock file must exist; the integrity test,
  // where it may not, asks first.
  json UserLock() const { return json::parse(ReadFile(home() / ".hivekit" / "lock.json")); }

  // The paths of the logged requests, in order.
  std::vector<json> Requests() {
    json log = Control("GET", "/__control/requests");
    if (log.is_object() && log.contains("data")) log = log["data"];
    return log.is_array() ? log.get<std::vector<json>>() : std::vector<json>{};
  }
  int CountPath(const std::string& path) {
    int n = 0;
    for (const json& r : Requests()) n += r.value("path", "") == path;
    return n;
  }
  // Device dev-1 of alice registered with refresh token r-1, then refreshed
  // once as the daemon would: the server's credentials record (its
  // accessToken and rotated refreshToken); empty when the refresh failed.
  json DeviceCredentials() {
    Control("POST", "/__control/seed",
            {{"devices", {{{"deviceId", "dev-1"}, {"refreshToken", "r-1"}, {"user", "alice"}}}}});
    httplib::Client http(URL());
    auto refreshed =
        http.Post("/api/skill/agent/token/refresh",
                  {{"refresh-token", "r-1"}, {"Disable-Snake", "true"}}, "", "application/json");
    if (!refreshed) return json::object();
    json reply = json::parse(refreshed->body, nullptr, false);
    return reply.is_object() && reply["data"].is_object() ? reply["data"] : json::object();
  }
};

// A download that takes over half a second draws one self-rewriting line on a
// terminal, wiped before the next message; the same download redirected, or
// with --json, draws none.
TEST_F(RegistryAddTest, SlowDownloadShowsProgressOnlyOnATerminal) {
  Login();
  struct Case {
    bool terminal;
    std::vector<std::string> extra;
    bool want_line;
  } cases[] = {
      {true, {}, true},
      {false, {}, false},
      {true, {"--json"}, false},
  };
  int downloads = 0;
  for (const Case& c : cases) {
    // At 32 bytes every 100 ms, half a second is over after about 160 bytes, so even a tiny
    // package is slow enough. The fault holds for one request and is set again for each case.
    Control("POST", "/__control/faults",
            {{"path", "/api/skill/download"},
             {"kind", "trickle"},
             {"chunk", 32},
             {"delayMs", 100},
             {"count", 1}});
    std::vector<std::string> args{"add", "pdf-tools", "-a", "claude-code"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    StderrOnTerminal(c.terminal);
    auto r = RunR(args);
    // Switched back before the asserts, since a failed ASSERT leaves the function at once.
    StderrOnTerminal(false);
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    // A run served from the cache would draw no line either, and the two cases that want none
    // would then prove nothing. The log is not cleared between cases, so the count must go 1, 2,
    // 3.
    ASSERT_EQ(CountPath("/api/skill/download"), ++downloads);  // each run downloaded anew
    const bool line = r.Err.find("\r下载 ") != std::string::npos;
    EXPECT_EQ(line, c.want_line) << r.Err;
    if (c.want_line) {
      EXPECT_NE(r.Err.find(" B/s"), std::string::npos) << r.Err;
      // Wiped before the next message: nothing follows a drawn line on its row.
      const auto last = r.Err.rfind("\r下载 ");
      // Searching from the last drawn line on finds only a wipe that comes after it: carriage
      // return, then the sequence that erases to the end of the row.
      EXPECT_NE(r.Err.find("\r\x1b[K", last), std::string::npos) << r.Err;
    } else {
      EXPECT_EQ(r.Err.find("\x1b[K"), std::string::npos) << r.Err;
    }
  }
}

// Ctrl-C (or SIGTERM) in the middle of a download: the partial download and
// the folder it was going to are removed, the command says it was
// interrupted and exits with 128 + the signal; nothing is installed or
// recorded.
TEST_F(RegistryAddTest, AnInterruptedDownloadLeavesNothingBehind) {
  Login();
  const fs::path cache = home() / ".hivekit" / "skillcache" / "resources" / "server" / "pdf-tools";
  auto downloading = [&] {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(cache, ec))
      if (e.path().filename() == "archive" && fs::file_size(e.path(), ec) > 0) return true;
    return false;
  };
  for (const auto& [signo, code] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    SCOPED_TRACE(signo);
    Control("POST", "/__control/faults",
            {{"path", "/api/skill/download"},
             {"kind", "trickle"},
             {"chunk", 16},
             {"delayMs", 200},
             {"count", 1}});
    InterruptWhen(downloading, signo);
    auto r = RunR({"add", "pdf-tools", "-a", "claude-code"});
    InterruptWhen(nullptr);
    Control("DELETE", "/__control/faults");
    EXPECT_EQ(r.ExitCode, code) << r.Out << r.Err;
    EXPECT_TRUE(r.Err.ends_with("错误: 已中断\n")) << r.Err;
    EXPECT_TRUE(fs::is_empty(cache)) << testsupport::ListTree(cache).size();
    EXPECT_FALSE(fs::exists(Installed()));
    EXPECT_FALSE(fs::exists(home() / ".hivekit" / "lock.json"));
  }
}

TEST_F(RegistryAddTest, AddByNameInstallsAndRecordsTheServerSourceThenRestoresFromIt) {
  Login();
  auto r = RunR({"add", "pdf-tools", "-a", "claude-code"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(fs::exists(Installed() / "SKILL.md"));
  json entry = UserLock()["resources"]["pdf-tools"];
  EXPECT_EQ(entry["type"], "skill");
  EXPECT_EQ(entry["version"], "1.0.0");
  // The comparison is exact, so the lock file records only that the source is the server, with no
  // address.
  EXPECT_EQ(entry["source"], (json{{"type", "server"}}));

  // A new version published with the command itself is what the next add takes.
  testsupport::SkillFolder(home() / "src" / "pdf-tools", "pdf-tools", "1.1.0");
  // publish works on the current directory, so the process moves there for one run. It moves back
  // before the assert, which could otherwise leave later tests in the wrong folder.
  fs::path cwd = fs::current_path();
  fs::current_path(home() / "src" / "pdf-tools");
  r = RunR({"publish"});
  fs::current_path(cwd);
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  // No version is named, and 1.0.0 is already installed; the add must still move on to 1.1.0.
  r = RunR({"add", "pdf-tools", "-a", "claude-code"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(UserLock()["resources"]["pdf-tools"]["version"], "1.1.0");

  // Restoring a recorded server source fetches it from the registry again.
  fs::remove_all(home() / ".hivekit" / "skillcache");
  // With the cache gone as well, only a new download can bring the skill back. fs::remove deletes
  // a link or an empty folder but throws on a filled one, so this relies on the install being a
  // link.
  fs::remove(Installed());
  r = RunR({"add"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("恢复成功: pdf-tools -> claude-code (user)"), std::string::npos) << r.Out;
  EXPECT_TRUE(fs::exists(Installed() / "SKILL.md"));
}

TEST_F(RegistryAddTest, NameAtVersionInstallsExactlyThatVersion) {
  Login();
  testsupport::SkillFolder(home() / "src" / "pdf-tools", "pdf-tools", "1.1.0");
  testsupport::WriteFile(home() / "src" / "pdf-tools" / "skills" / "pdf-tools" / "SKILL.md",
                         "---\nname: pdf-tools\ndescription: newer\n---\n");
  Publish(home() / "src" / "pdf-tools");

  auto r = RunR({"add", "pdf-tools@1.0.0", "-a", "claude-code", "--json"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(json::parse(r.Out)["version"], "1.0.0");
  EXPECT_EQ(UserLock()["resources"]["pdf-tools"]["version"], "1.0.0");
  EXPECT_EQ(ReadFile(Installed() / "SKILL.md").find("newer"), std::string::npos);

  r = RunR({"add", "pdf-tools@9.9.9", "-a", "claude-code", "--json"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
  json doc = json::parse(r.Out, nullptr, false);
  EXPECT_EQ(doc["error"]["message"], "pdf-tools 没有版本 9.9.9") << r.Out;
  EXPECT_EQ(doc["error"]["suggestion"], "可用版本: 1.1.0, 1.0.0") << r.Out;
  EXPECT_EQ(UserLock()["resources"]["pdf-tools"]["version"], "1.0.0");
}

TEST_F(RegistryAddTest, RefusalsCarryTheirMessageAndSuggestion) {
  Login();
  // An empty message means that only the suggestion is compared.
  struct Case {
    std::vector<std::string> args;
    std::string message, suggestion;
  } cases[] = {
      {{"add", "pdf-tools", "--type", "plugin"},
       "资源类型不匹配: pdf-tools 在索引里是 skill，但 --type=plugin",
       "去掉 --type 或改成 --type skill"},
      {{"add", "pdf-tools", "--type=tool"}, "无效的 --type 值: tool", "有效值: skill, plugin, mcp"},
      {{"add", "no-such-thing"}, "", "请使用 hivekit find 搜索可用资源"},
      // An empty word (`add "$NAME"` with NAME unset) names a resource; it is
      // not the restore that `add` alone means.
      {{"add", ""}, "资源名称不能为空", "请使用 hivekit find 搜索可用资源"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // With --json the error is a document on stdout, so the message and the suggestion can be read
    // as separate members.
    args.insert(args.end(), {"-a", "claude-code", "--json"});
    auto r = RunR(args);
    EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
    json doc = json::parse(r.Out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.Out;
    if (!c.message.empty()) {
      EXPECT_EQ(doc["error"]["message"], c.message);
    }
    EXPECT_EQ(doc["error"]["suggestion"], c.suggestion);
  }
  // symlink_status does not follow links, so a link left behind with its target missing would
  // still be found; a plain exists on the path would call it absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Installed())));
}

TEST_F(RegistryAddTest, DetailReplyWithoutAnEntrySaysSoAndInstallsNothing) {
  Login();
  // Three ways for the entry to be missing: no member, no data at all, and an entry that is null.
  // The second gives the body {"meta": {"code": 0}, "data": null}, with status 200, so the reply
  // looks like a success until its data is read.
  for (const char* data : {"{}", "null", "{\"entry\": null}"}) {
    Fault({{"path", "/api/skill/detail"},
           {"kind", "status"},
           {"status", 200},
           {"contentType", "application/json"},
           {"body", std::string("{\"meta\": {\"code\": 0}, \"data\": ") + data + "}"},
           {"count", 1}});
    auto r = RunR({"add", "pdf-tools", "-a", "claude-code", "--json"});
    EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
    json doc = json::parse(r.Out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.Out;
    EXPECT_EQ(doc["error"]["message"], "服务器未返回资源 pdf-tools 的条目") << data;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(Installed())));
}

TEST_F(RegistryAddTest, IntegrityMismatchIsRefusedWithNothingInstalled) {
  Login();
  Fault({{"path", "/api/skill/download"}, {"kind", "integrity"}});
  auto r = RunR({"add", "pdf-tools", "-a", "claude-code"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
  EXPECT_NE(r.Err.find("tarball integrity 不符"), std::string::npos) << r.Err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(Installed())));
  // The cache must not keep the refused package either; its folder there is named by source, name
  // and version.
  EXPECT_FALSE(fs::exists(home() / ".hivekit" / "skillcache" / "resources" / "server" /
                          "pdf-tools" / "1.0.0"));
  std::error_code ec;
  // The failed add may have written no lock file at all. That is as good as a file without the
  // entry, so the entry is only looked for if the file exists.
  if (fs::exists(home() / ".hivekit" / "lock.json", ec)) {
    EXPECT_FALSE(UserLock()["resources"].contains("pdf-tools"));
  }
}

TEST_F(RegistryAddTest, RefusedLoginIsRenewedOnceAndTheCommandRetriedOnce) {
  Login();
  // Login has already opened the login page once; with that request still in the log, the count
  // below would be 2.
  Control("DELETE", "/__control/requests");
  // Only the first detail request is refused, so the retry after the new login can succeed.
  Fault({{"path", "/api/skill/detail"},
         {"kind", "status"},
         {"status", 401},
         {"code", 20001},
         {"message", "登录已过期"},
         {"count", 1}});
  auto r = RunR({"add", "pdf-tools", "-a", "claude-code"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(fs::exists(Installed() / "SKILL.md"));
  EXPECT_EQ(CountPath("/oauth2/authorization/mav"), 1);  // the browser opened the login page once
  EXPECT_EQ(CountPath("/api/skill/detail"), 2);          // refused, then the retry
}

TEST_F(RegistryAddTest, WorkerIdentityUsesWorkerEndpointsAndItsTokenNeverLeavesTheHost) {
  // No Login in this test: the token in the environment is the only identity these runs have.
  const std::vector<std::string> worker{"MAV_CLI_WORKER_TOKEN=w-1"};
  Control("DELETE", "/__control/requests");
  auto r = RunR({"find", "pdf", "--json"}, worker);
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  r = RunR({"add", "pdf-tools", "-a", "claude-code"}, worker);
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(fs::exists(Installed() / "SKILL.md"));
  std::vector<std::string> registry_calls;
  for (const json& req : Requests()) {
    std::string path = req.value("path", "");
    // Paths under /api/ are kept too, so that a call to a user endpoint would show up and break
    // the comparison below.
    if (path.starts_with("/api/") || path.starts_with("/worker/")) registry_calls.push_back(path);
  }
  // std::unique drops only neighbouring repeats: list, list, detail becomes list, detail, while
  // detail, download, detail would stay as it is and fail. The order of the calls is thus checked
  // as well.
  registry_calls.erase(std::unique(registry_calls.begin(), registry_calls.end()),
                       registry_calls.end());
  EXPECT_EQ(registry_calls, (std::vector<std::string>{"/worker/skill/list", "/worker/skill/detail",
                                                      "/worker/skill/download"}));

  // A download redirected to another host goes there without the worker token.
  Control("DELETE", "/__control/requests");
  Fault({{"path", "/worker/skill/download"},
         {"kind", "redirect"},
         {"crossHost", true},
         {"count", 1}});
  // The result is not looked at, because only the logged requests matter here.
  RunR({"add", "pdf-tools", "-a", "claude-code"}, worker);
  int foreign = 0;
  for (const json& req : Requests()) {
    json headers = req.value("headers", json::object());
    bool has_token = false;
    std::string host;
    for (const auto& [k, v] : headers.items()) {
      std::string key = k;
      // Header names are case-insensitive, so they are lowered before comparing. The cast to
      // unsigned char is needed because tolower is undefined for negative values.
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == "x-worker-token") has_token = true;
      if (key == "host") host = v.get<std::string>();
    }
    if (!host.starts_with("localhost")) continue;
    ++foreign;
    EXPECT_FALSE(has_token) << req.dump();
  }
  // Without this, the loop would also pass if no redirected request had been logged.
  EXPECT_GT(foreign, 0) << "the redirect never reached the other host";
}

// The daemon's install hook runs inside the daemon's process, so it is called
// here directly, with the sandbox as the home folder.
TEST_F(RegistryAddTest, DeviceInstallGoesThroughTheDeviceEndpointsIntoEveryDetectedAgent) {
  const std::string token = DeviceCredentials().value("accessToken", "");
  ASSERT_FALSE(token.empty());

  ScopedEnv home_env("HOME", home().string());
  ScopedEnv api_env("HIVEKIT_API_URL", URL());
  Control("DELETE", "/__control/requests");
  auto installed = workflow::InstallResourceViaDevice(Context::Background(), "pdf-tools", "1.0.0",
                                                      token, "user");
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_TRUE(fs::exists(Installed() / "SKILL.md"));
  EXPECT_EQ(UserLock()["resources"]["pdf-tools"]["source"], (json{{"type", "server"}}));
  EXPECT_EQ(CountPath("/api/skill/agent/skill/download"), 1);
  EXPECT_EQ(CountPath("/api/skill/download"), 0);

  auto missing =
      workflow::InstallResourceViaDevice(Context::Background(), "no-such-thing", "", token, "user");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message(), "操作失败");

  // No agent can take it: the failure names each agent and its reason, which
  // is all the daemon's log and status will ever see of it.
  fs::remove_all(home() / ".claude" / "skills");
  testsupport::WriteFile(home() / ".claude" / "skills", "a file where the folder belongs");
  fs::create_directories(home() / ".codex");
  testsupport::WriteFile(home() / ".codex" / "skills", "a file where the folder belongs");
  auto nowhere = workflow::InstallResourceViaDevice(Context::Background(), "pdf-tools", "1.0.0",
                                                    token, "user");
  ASSERT_FALSE(nowhere);
  const std::string why = nowhere.error().message();
  EXPECT_TRUE(why.starts_with("所有目标 Agent 安装均失败: claude-code: ")) << why;
  EXPECT_NE(why.find("; codex: "), std::string::npos) << why;
}

// What the daemon learns of a failed install is the server's error itself, so
// it can tell that the device's user lost the right to install, and the
// advice that comes with a failed lookup.
TEST_F(RegistryAddTest, DeviceInstallFailuresKeepTheServersErrorAndTheAdvice) {
  const std::string token = DeviceCredentials().value("accessToken", "");
  ASSERT_FALSE(token.empty());
  ScopedEnv home_env("HOME", home().string());
  ScopedEnv api_env("HIVEKIT_API_URL", URL());

  auto missing =
      workflow::InstallResourceViaDevice(Context::Background(), "no-such-thing", "", token, "user");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Suggestion, "请使用 hivekit find 搜索可用资源");

  Control("POST", "/__control/seed", {{"users", {{{"name", "alice"}, {"skillAccess", false}}}}});
  auto refused = workflow::InstallResourceViaDevice(Context::Background(), "pdf-tools", "1.0.0",
                                                    token, "user");
  ASSERT_FALSE(refused);
  const httpx::APIError* api = httpx::AsAPIError(refused.error().Cause);
  ASSERT_NE(api, nullptr) << refused.error().message();
  EXPECT_TRUE(api->IsDeviceUserForbidden()) << refused.error().message();
}

// A skill the daemon installed, disabled on a device nobody logged in on:
// enable takes the copy the install left in the cache, or, when the cache is
// gone, fetches it again as the device (rotating the device's token as the
// daemon would).
TEST_F(RegistryAddTest, EnableOfADaemonInstallNeedsNoLogin) {
  const json creds = DeviceCredentials();
  ASSERT_TRUE(creds.contains("refreshToken"));
  const fs::path token_file = home() / ".hivekit" / "device_refresh_token";
  testsupport::WriteFile(token_file, creds.value("refreshToken", std::string()));
  {
    ScopedEnv home_env("HOME", home().string());
    ScopedEnv api_env("HIVEKIT_API_URL", URL());
    auto installed = workflow::InstallResourceViaDevice(Context::Background(), "pdf-tools", "1.0.0",
                                                        creds.value("accessToken", ""), "user");
    ASSERT_TRUE(installed) << installed.error().message();
  }
  testsupport::WriteFile(home() / ".hivekit" / "daemon" / "install_sources.json",
                         R"({"schemaVersion": 1, "sources": {"pdf-tools": "group"}})");
  const fs::path cached = home() / ".hivekit/skillcache/resources/server/pdf-tools/1.0.0";
  ASSERT_TRUE(fs::is_directory(cached));

  struct Case {
    const char* name;
    bool cache_gone;
  };
  for (const Case c : {Case{"from the cached copy", false}, Case{"as the device", true}}) {
    SCOPED_TRACE(c.name);
    auto off = RunR({"disable", "pdf-tools"});
    ASSERT_EQ(off.ExitCode, 0) << off.Out << off.Err;
    ASSERT_FALSE(fs::exists(fs::symlink_status(Installed())));
    if (c.cache_gone) fs::remove_all(cached);
    const std::string token_before = ReadFile(token_file);
    Control("DELETE", "/__control/requests");

    auto on = RunR({"enable", "pdf-tools"});
    ASSERT_EQ(on.ExitCode, 0) << on.Out << on.Err;
    EXPECT_TRUE(fs::exists(Installed() / "SKILL.md"));
    EXPECT_EQ(CountPath("/api/skill/agent/skill/download"), c.cache_gone ? 1 : 0);
    EXPECT_EQ(CountPath("/api/skill/download"), 0);
    EXPECT_EQ(ReadFile(token_file) != token_before, c.cache_gone);
  }
}

}  // namespace
}  // namespace hivekit::e2e
