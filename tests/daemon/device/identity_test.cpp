/*
 * Exercises how a device keeps its installation id and refresh token on disk, and how a refused
 * refresh is classified. The tests work on real files in scratch folders and read content and
 * permission bits back themselves instead of asking the code under test. HomeSandbox and ScopedEnv
 * control the home folder and environment where a path is derived from them; elsewhere the path is
 * passed straight in. The last test touches no files and checks how errors are told apart.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "daemon/device/device.hpp"
#include "httpx/httpx.hpp"
#include "support/home_sandbox.hpp"
#include "support/resource_fixture.hpp"
#include "support/scoped_env.hpp"

namespace hivekit::daemon::device {
namespace {

namespace fs = std::filesystem;
using testsupport::HomeSandbox;
using testsupport::ScratchDir;

// lstat does not follow links, so a link left in place of a file is seen as itself. A failed call
// gives 0, which matches none of the modes expected here, so a missing file fails the comparison.
unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

using testsupport::ScopedEnv;

// Length is judged after trimming: "  abcdefg \n" leaves 7 characters and is replaced, while
// "ABC-DEF!" has 8 and is kept although it is not hex.
TEST(InstallationID, KeptWhenLongEnoughReplacedOtherwise) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::optional<std::string> kept;  // the id expected unchanged, else a new one
  };
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"three characters", "abc", std::nullopt},
      {"seven after trimming", "  abcdefg \n", std::nullopt},
      {"eight characters, any form", "ABC-DEF!", "ABC-DEF!"},
      {"trimmed", " 0123456789abcdef0123456789abcdef\n", "0123456789abcdef0123456789abcdef"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    fs::path file = dir.path() / "data" / "installation_id";
    // Without content the data folder is not created either, so that case also needs the loader to
    // make the parent folder.
    if (c.content) {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << *c.content;
    }
    auto id = LoadOrCreateInstallationID(file);
    ASSERT_TRUE(id) << c.name << ": " << id.error().message();
    if (c.kept) {
      EXPECT_EQ(*id, *c.kept) << c.name;
      continue;
    }
    EXPECT_THAT(*id, ::testing::MatchesRegex("[0-9a-f]{32}")) << c.name;
    EXPECT_EQ(testsupport::ReadFile(file), *id) << c.name;
    EXPECT_EQ(ModeOf(file), 0600u) << c.name;
    // The second load shows that the new id was saved and passes the length rule itself, so a
    // device keeps one id across starts.
    auto again = LoadOrCreateInstallationID(file);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *id) << c.name;
  }
}

TEST(RefreshTokenFile, NamedAfterTheServerEnvironment) {
  struct Case {
    const char* mav_cli_test;
    const char* want;
  };
  // "Yes " and "TRUE" show that letter case and a trailing blank do not matter; "0" counts the
  // same as unset.
  const Case cases[] = {
      {nullptr, "device_refresh_token"},     {"0", "device_refresh_token"},
      {"Yes ", "device_refresh_token.test"}, {"1", "device_refresh_token.test"},
      {"TRUE", "device_refresh_token.test"},
  };
  HomeSandbox home;
  for (const auto& c : cases) {
    ScopedEnv env("MAV_CLI_TEST", c.mav_cli_test);
    auto store = NewCredStore();
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(store->Path(), home.DataDir() / c.want)
        << (c.mav_cli_test ? c.mav_cli_test : "unset");
  }
}

TEST(RefreshTokenFile, ReadTrimmedMissingIsEmpty) {
  ScratchDir dir;
  CredStore store(dir.path() / "device_refresh_token");
  // A missing file is a success with an empty token, so a caller must check for the empty string
  // as well as for failure.
  auto none = store.LoadRefresh();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  std::ofstream(store.Path()) << "r-123\n";
  auto token = store.LoadRefresh();
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "r-123");
}

// Saving must replace the link itself. Writing through it would overwrite the target and leave the
// token in a file that others can read (0644).
TEST(RefreshTokenFile, SavedPrivateAndNeverThroughALink) {
  ScratchDir dir;
  fs::path target = dir.path() / "elsewhere";
  std::ofstream(target) << "untouched";
  fs::permissions(target, fs::perms(0644));
  CredStore store(dir.path() / "device_refresh_token");
  fs::create_symlink(target, store.Path());

  // A link is not read either: the token could be taken from anywhere.
  EXPECT_FALSE(store.LoadRefresh());

  ASSERT_TRUE(store.SaveRefresh("r-new"));
  EXPECT_EQ(testsupport::ReadFile(target), "untouched");
  EXPECT_EQ(ModeOf(target), 0644u);
  EXPECT_FALSE(fs::is_symlink(store.Path()));
  EXPECT_EQ(testsupport::ReadFile(store.Path()), "r-new");
  EXPECT_EQ(ModeOf(store.Path()), 0600u);

  // An existing wider file ends up owner-only as well.
  fs::permissions(store.Path(), fs::perms(0644));
  ASSERT_TRUE(store.SaveRefresh("r-newer"));
  EXPECT_EQ(ModeOf(store.Path()), 0600u);
  EXPECT_EQ(testsupport::ReadFile(store.Path()), "r-newer");
  // A leftover temporary file beside the token could hold a copy of it.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(::testing::HasSubstr("tmp")));
}

// The installation id is created even when the token is missing: the first call fails, yet the id
// file exists, and the second call returns that same id.
TEST(InitLocal, RequiresAStoredToken) {
  HomeSandbox home;
  ScopedEnv env("MAV_CLI_TEST", nullptr);
  auto none = InitLocal();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "设备未注册(无 refresh token);请在 GUI 登录后注册设备");
  EXPECT_TRUE(fs::exists(home.DataDir() / "installation_id"));

  std::ofstream(home.DataDir() / "device_refresh_token") << "r-1";
  auto local = InitLocal();
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(local->InstallID, testsupport::ReadFile(home.DataDir() / "installation_id"));
  EXPECT_EQ(local->Creds.Path(), home.DataDir() / "device_refresh_token");
}

// The code carried by the error decides, not the HTTP status or the text: 20002 is dead with 403
// and with 200, and Wrap keeps the code, but a plain error reading "code=20002" is not dead.
TEST(IsRefreshDead, OnlyExpiredOrInvalidDeviceCredentials) {
  struct Case {
    const char* name;
    Error err;
    bool dead;
  };
  // Errors built here share one message, so the two numbers alone can make the difference.
  auto api = [](int http, int code) { return httpx::MakeError({http, code, "m"}); };
  const Case cases[] = {
      {"auth expired", api(403, 20002), true},
      {"credential invalid", api(200, 96521), true},
      {"wrapped twice", api(200, 20002).Wrap("refresh").Wrap("auth"), true},
      {"user forbidden", api(200, 96505), false},
      {"unauthorized", api(401, 20001), false},
      {"server error", api(500, -1), false},
      {"no reply", api(0, -1), false},
      {"not registered", Error(kNotRegistered), false},
      {"plain text naming the code", Error("code=20002"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRefreshDead(c.err), c.dead) << c.name;
}

}  // namespace
}  // namespace hivekit::daemon::device
