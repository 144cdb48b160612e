// login, logout and the automatic re-login, end to end: the local registry
// server authorises login codes as soon as a (fake) browser opens the login
// page, as a user clicking through the organisation's login would.

#include "cli/commands/login.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "authstore/authstore.hpp"
#include "cli/commands/commands.hpp"
#include "fsx/fsx.hpp"
#include "logx/logx.hpp"
#include "platform/browser.hpp"
#include "platform/spawn.hpp"
#include "registry-server/server.hpp"
#include "support/fake_registry.hpp"
#include "support/git_fixture.hpp"
#include "support/home_sandbox.hpp"

namespace hivekit::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::HomeSandbox;
using testsupport::ScopedEnv;
using testsupport::ScratchDir;
using testsupport::WriteFile;

// RunLogin and ReLogin are both compared with this whole text, so a change of wording in the
// commands has to be made here too.
constexpr char kNonInteractive[] =
    "非交互模式无法登录(需浏览器授权);请在交互终端运行 hivekit login";

// The file's text once it holds something (waits up to 20 s for a detached writer).
std::string WaitForFile(const fs::path& file) {
  // The last byte is the sign that the writer has finished: the fake browser's output ends with a
  // line feed, so a text without one is read again 10 ms later. When all 2000 rounds pass, the
  // caller gets an empty string.
  for (int i = 0; i < 2000; ++i) {
    auto text = fsx::ReadFile(file);
    if (text && !text->empty() && text->back() == '\n') return *text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// The placeholder keeps a file that cannot be read apart from an empty one, so a login deleted by
// mistake fails the before-and-after comparison.
std::string FileBytes(const fs::path& file) { return fsx::ReadFile(file).value_or("<missing>"); }

// Each test gets a server of its own, a home and a scripted browser. The login path runs from
// RunLogin to the browser script, whose curl request makes the server approve the code that the
// command is polling for.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values inherited from the shell that runs the tests would otherwise reach the code under
    // test.
    for (const char* name : {"MAV_CLI_TEST", "HIVEKIT_CREDENTIAL_KEY", "MAV_CLI_WORKER_TOKEN"})
      env_.Unset(name);
    registryserver::Options opts;
    opts.DataDir = data_.path();
    // The approving name and the preloaded account have to agree; the tests expect this same name
    // in the stored login.
    opts.AutoApproveUser = "alice";
    registryserver::SeedUser alice;
    alice.Name = "alice";
    opts.Preload.Users.push_back(alice);
    auto server = registryserver::Server::Start(std::move(opts));
    // A fatal failure in SetUp keeps gtest from running the test body, so no test gets to use an
    // empty server_.
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    // The address is known only once the server has started, so these two settings cannot move
    // above Start.
    env_.Set("HIVEKIT_API_URL", server_->URL());
    env_.Set("HIVEKIT_WEB_URL", server_->URL());

    // The browser records how it was called, then opens the page like a user.
    WriteFile(browser_, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" >> '" + browser_log_.string() +
                            "'\nexec curl -s -o /dev/null \"$1\"\n");
    // The system starts the script through its #! line only if the file is executable.
    fs::permissions(browser_, fs::perms(0755));
    env_.Set("BROWSER", browser_.string());
  }

  HomeSandbox home_;
  ScopedEnv env_;
  ScratchDir data_;
  ScratchDir tools_;
  // Members are initialised in the order they are declared, so tools_ has to stay above the two
  // paths built from it.
  fs::path browser_ = tools_.path() / "fake-browser";
  fs::path browser_log_ = tools_.path() / "browser.log";
  // Declared last and so destroyed first: the server goes before the data directory it was started
  // on.
  std::unique_ptr<registryserver::Server> server_;
};

TEST_F(LoginTest, LogsInThroughTheBrowserAndThenReusesTheLogin) {
  std::ostringstream log;
  logx::ScopedCapture capture(log, false);

  auto first = RunLogin(Context(), {}, {});
  ASSERT_TRUE(first.Success) << first.Error->Message;
  EXPECT_EQ(first.Message, "Login Success!,Login UserName: alice");
  EXPECT_EQ(first.Data["username"], "alice");
  EXPECT_EQ(first.Data["reused"], false);
  // The exact size makes a field added to the result fail here until the test is changed with it.
  EXPECT_EQ(first.Data.size(), 4u);

  auto stored = authstore::Load();
  // Load answers on two levels: whether reading worked, and whether a login was found. Both must
  // hold before the double dereference below.
  ASSERT_TRUE(stored && stored->has_value());
  const std::string token = (*stored)->Token;
  EXPECT_FALSE(token.empty());
  EXPECT_EQ((*stored)->Username, "alice");
  EXPECT_EQ(first.Data["userId"], (*stored)->UserID);

  // The URL reached the browser as its one argument, after being shown.
  std::string url = server_->URL() + "/oauth2/authorization/mav?redirectUri=";
  EXPECT_THAT(WaitForFile(browser_log_), StartsWith("1\n" + url));
  EXPECT_THAT(log.str(), HasSubstr("ℹ 请在浏览器完成飞书授权(未自动打开可手动访问):\nℹ   " + url));
  EXPECT_THAT(log.str(), HasSubstr("ℹ 等待授权完成...\n"));
  // The token is a credential and must not show up in what the user sees on the terminal.
  EXPECT_THAT(log.str(), Not(HasSubstr(token)));

  // Nothing is cleared between the runs, so this one finds the login saved by the first and must
  // return without opening the page.
  auto second = RunLogin(Context(), {}, {});
  ASSERT_TRUE(second.Success);
  EXPECT_EQ(second.Message, "已登录: alice");
  EXPECT_EQ(second.Data["reused"], true);
  // The first opening puts its "1" at the very start of the log, where this pattern cannot match.
  // A second one would append another "1" line after the first URL, which does match.
  EXPECT_THAT(WaitForFile(browser_log_), Not(HasSubstr("\n1\n")));  // opened once only
}

TEST_F(LoginTest, NonInteractiveRunsFailAtOnceWithoutABrowser) {
  model::GlobalOptions json, yes;
  json.JSON = json.Yes = true;
  yes.Yes = true;
  // Yes alone is enough for the refusal; the other entry sets JSON along with it.
  for (const auto& opts : {json, yes}) {
    auto result = RunLogin(Context(), {}, opts);
    ASSERT_FALSE(result.Success);
    EXPECT_EQ(result.Error->Message, kNonInteractive);
  }
  // A browser started by mistake would write its log after RunLogin had returned, so it gets a
  // moment before its absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(browser_log_));
  EXPECT_FALSE(fs::exists(authstore::ActiveAuthFile()));
}

// With no browser started, nobody opens the page and the code stays unapproved. The flow must
// therefore warn, go on polling the running server and end only at its time limit.
TEST_F(LoginTest, ABrowserThatCannotStartIsReportedAndPollingGoesOn) {
  env_.Set("BROWSER", "/nonexistent/browser");
  env_.Set("HIVEKIT_WEB_URL", "http://127.0.0.1:9");  // nothing answers the page either
  std::ostringstream log;
  logx::ScopedCapture capture(log, false);
  internal::LoginSettings settings;
  // Polling every 20 ms leaves room for several polls within the 300 ms limit, and the limit
  // itself is quoted in the expected message.
  settings.PollInterval = std::chrono::milliseconds(20);
  settings.Limit = std::chrono::milliseconds(300);
  auto login = internal::RunLoginFlow(Context(), {}, settings);
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().message(), "登录超时(300ms 内未完成授权)");
  EXPECT_THAT(log.str(), HasSubstr("ℹ   " + server_->URL() + "/oauth2/authorization/mav?"));
  // Warning and waiting line are matched as one text, which also proves their order and that
  // nothing is printed between them.
  EXPECT_THAT(
      log.str(),
      HasSubstr("⚠ 自动打开浏览器失败(请手动打开上面的链接): 未找到程序 /nonexistent/browser,"
                "请检查环境变量 BROWSER\nℹ 等待授权完成...\n"));
}

// RunLogin would report a stored login as reused. ReLogin has to skip that shortcut, so the test
// saves a login first and expects another token in its place.
TEST_F(LoginTest, ReLoginAsksAgainEvenWithAValidLoginAndReplacesIt) {
  authstore::LarkLoginUser old;
  old.Token = "old-token";
  old.UserID = "u-old";
  old.Username = "old";
  ASSERT_TRUE(authstore::Save(old));

  ASSERT_TRUE(ReLogin(Context(), {}));
  auto stored = authstore::Load();
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_NE((*stored)->Token, "old-token");
  EXPECT_EQ((*stored)->Username, "alice");
  EXPECT_THAT(WaitForFile(browser_log_), StartsWith("1\n"));
}

// The login fails in two ways, first refused before it starts and then cut off while polling. In
// both the file must stay as it was, so a new login may be written only after it has succeeded.
TEST_F(LoginTest, AFailedReLoginKeepsTheOldLoginByteForByte) {
  authstore::LarkLoginUser old;
  old.Token = "old-token";
  old.UserID = "u-old";
  ASSERT_TRUE(authstore::Save(old));
  const fs::path file = authstore::ActiveAuthFile();
  const std::string before = FileBytes(file);

  model::GlobalOptions json;
  json.JSON = json.Yes = true;
  auto refused = ReLogin(Context(), json);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kNonInteractive);
  EXPECT_EQ(FileBytes(file), before);

  // Stopping comes after the refused case. The default options then get past the interactive
  // check, and the failure arises from the polling.
  server_->Stop();  // the poll gets no answer
  auto unanswered = ReLogin(Context(), {});
  ASSERT_FALSE(unanswered);
  EXPECT_THAT(unanswered.error().message(), StartsWith("轮询登录态失败: "));
  EXPECT_THAT(unanswered.error().message(), Not(HasSubstr("old-token")));
  EXPECT_EQ(FileBytes(file), before);
}

// BROWSER is a list separated by colons: the first entry does not exist, so the second is tried.
TEST_F(LoginTest, BrowserGetsTheAddressAsOneArgumentFromTheFirstProgramThatStarts) {
  env_.Set("BROWSER", "no-such-browser-program:" + browser_.string());
  env_.Set("HIVEKIT_WEB_URL", "http://127.0.0.1:9");
  // The blank, quotes, semicolon and $(...) would be split or run by a shell. The log must show a
  // count of 1 and the address unchanged.
  const std::string url = "http://127.0.0.1:9/x?a=1&b=$(touch pwned);c 'd' \"e\"";
  ASSERT_TRUE(platform::OpenBrowser(url));
  EXPECT_EQ(WaitForFile(browser_log_), "1\n" + url + "\n");
  // The touch in the address names a relative path, so a shell that ran it would leave this file
  // in the working directory.
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(LoginTest, AMissingBrowserIsNamedWithWhatToDo) {
  struct Case {
    std::string browser, want;
  };
  // When each entry of the list fails, the message names the last one tried, b and not a. An empty
  // BROWSER counts as unset and leads to xdg-open.
  const Case cases[] = {
      {"/nonexistent/a:/nonexistent/b", "未找到程序 /nonexistent/b,请检查环境变量 BROWSER"},
      {"", "未找到程序 xdg-open(不在 PATH 中),请安装 xdg-utils,或用环境变量 BROWSER 指定浏览器"},
  };
  // Only the scratch folder is searched, so the result is the same on a machine that has xdg-open
  // installed.
  env_.Set("PATH", tools_.path().string());  // no xdg-open
  for (const Case& c : cases) {
    SCOPED_TRACE(c.browser);
    env_.Set("BROWSER", c.browser);
    auto failed = platform::OpenBrowser("http://127.0.0.1:9/");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.want);
    // Callers can recognise this failure by its kind and need not compare the message.
    EXPECT_NE(platform::AsMissingProgram(failed.error()), nullptr);
  }
}

// Logout is checked by the requests it sends, so a fake that records them takes the place of the
// full registry server.
class LogoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"MAV_CLI_TEST", "HIVEKIT_CREDENTIAL_KEY"}) env_.Unset(name);
    env_.Set("HIVEKIT_API_URL", server_.URL());
    server_.OnJSON("/logout", nullptr);
  }
  HomeSandbox home_;
  ScopedEnv env_;
  testsupport::FakeRegistry server_;
};

TEST_F(LogoutTest, TellsTheServerAboutAUsableLoginAndRemovesTheFile) {
  struct Case {
    bool file;
    std::int64_t expire;  // -1: already expired
    bool told;
  } cases[] = {{true, 0, true}, {true, -1, false}, {false, 0, false}};
  // The cases share one home and run in order. Each logout removes the file, which is why the last
  // case, saving none, really starts without a login.
  for (const auto& c : cases) {
    if (c.file) {
      authstore::LarkLoginUser user;
      // The blanks around the token must be gone from the cookie: " tok " is sent as SESSION=tok.
      user.Token = " tok ";
      user.UserID = "u";
      // One millisecond in the past is already expired, so the server is not told; 0 stands for no
      // expiry and counts as usable.
      user.TokenExpireTimestamp = c.expire < 0 ? authstore::NowMillis() - 1 : 0;
      ASSERT_TRUE(authstore::Save(user));
    }
    // The fake keeps its requests across the cases, so only the difference belongs to this logout.
    size_t before = server_.Requests().size();
    auto result = RunLogout(Context(), {}, {});
    ASSERT_TRUE(result.Success);
    EXPECT_EQ(result.Message, "已登出,本地凭证已清除");
    EXPECT_FALSE(fs::exists(authstore::ActiveAuthFile()));
    auto seen = server_.Requests();
    ASSERT_EQ(seen.size() - before, c.told ? 1u : 0u) << c.file << c.expire;
    if (c.told) {
      EXPECT_EQ(seen.back().Method, "POST");
      EXPECT_EQ(seen.back().Path, "/logout");
      EXPECT_EQ(seen.back().Header("Cookie"), "SESSION=tok");
    }
  }
}

TEST_F(LogoutTest, AFileThatCannotBeRemovedIsReported) {
  // A folder with something in it stands where the file should be. Removing it as a file fails
  // even for root, which a permission change would not ensure.
  fs::create_directories(authstore::ActiveAuthFile() / "x");
  auto result = RunLogout(Context(), {}, {});
  ASSERT_FALSE(result.Success);
  EXPECT_THAT(result.Error->Message, StartsWith("清除本地凭证失败: authstore: 删除 "));
}

}  // namespace
}  // namespace hivekit::cli
