/*
 * Checks where the cache lives, how its update stamp is written, and when that stamp counts as
 * expired. The tests work in a sandboxed home: they write or touch .last-update in the index
 * folder, sometimes add a config.json to the data directory, then ask IsExpired, which combines
 * the two.
 */
#include "cache/cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/timefmt.hpp"
#include "support/home_sandbox.hpp"

namespace hivekit::cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testsupport::HomeSandbox;
using testsupport::ReadFile;
using testsupport::WriteFile;

TEST(CacheTest, DirectoriesUnderTheDataDirectory) {
  HomeSandbox home;
  fs::path root = home.DataDir() / "skillcache";
  EXPECT_EQ(GetCacheDir().value(), root);
  EXPECT_EQ(GetCacheIndexDir().value(), root / "index");
  EXPECT_EQ(GetCacheResourcesDir().value(), root / "resources");
}

TEST(CacheTest, TouchWritesAFreshStamp) {
  HomeSandbox home;
  fs::path dir = home.DataDir() / "skillcache" / "index";
  EXPECT_TRUE(IsExpired(dir).value()) << "no stamp yet";

  ::mode_t old_mask = ::umask(022);
  // The mask of 022 around this call makes the 0644 check below independent of the caller's
  // environment. It is restored before the first assertion that could leave the test early.
  auto touched = TouchLastUpdate(dir);
  ::umask(old_mask);
  ASSERT_TRUE(touched) << touched.error().message();
  fs::path stamp = dir / ".last-update";
  EXPECT_THAT(ReadFile(stamp),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z"));
  EXPECT_EQ(fs::status(stamp).permissions(), fs::perms(0644));
  EXPECT_FALSE(IsExpired(dir).value());

  // A regular file in the parent's place makes creating the folder fail even for root, which
  // permission bits would not stop.
  WriteFile(home.path() / "file", "x");
  auto blocked = TouchLastUpdate(home.path() / "file" / "index");
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message(),
              StartsWith("create cache dir " + (home.path() / "file" / "index").string() + ": "));
}

TEST(CacheTest, ExpiryFollowsStampAndSetting) {
  // Stamps are relative to now and stay an hour clear of the one-day default, 23h against 25h, so
  // a slow run cannot flip a result.
  auto ago = [](std::chrono::hours h) {
    return FormatRFC3339Milli(std::chrono::system_clock::now() - h);
  };
  struct Case {
    const char* name;
    std::string stamp;
    std::optional<std::string> config;
    bool expired;
  };
  // The huge setting must not wrap: 9000000000 hours is about 3.2e22 nanoseconds, while a signed
  // 64-bit count ends near 9.2e18. A century-old stamp is still fresh under it.
  const Case cases[] = {
      {"garbage", "not a time", std::nullopt, true},
      {"empty", "", std::nullopt, true},
      {"recent", ago(23h), std::nullopt, false},
      {"old", ago(25h), std::nullopt, true},
      {"blanks around", "  " + ago(1h) + "\n", std::nullopt, false},
      {"longer setting", ago(25h), R"({"cacheExpireHours": 48})", false},
      {"zero means a day", ago(25h), R"({"cacheExpireHours": 0})", true},
      {"short setting", ago(2h), R"({"cacheExpireHours": 1})", true},
      {"huge setting", ago(24h * 365 * 100), R"({"cacheExpireHours": 9000000000})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case keeps one case's config.json from reaching the next.
    HomeSandbox home;
    fs::path dir = home.DataDir() / "skillcache" / "index";
    WriteFile(dir / ".last-update", c.stamp);
    if (c.config) WriteFile(home.DataDir() / "config.json", *c.config);
    auto expired = IsExpired(dir);
    ASSERT_TRUE(expired) << expired.error().message();
    EXPECT_EQ(*expired, c.expired);
  }
}

TEST(CacheTest, BrokenSettingsFailTheCheck) {
  HomeSandbox home;
  fs::path dir = home.DataDir() / "skillcache" / "index";
  // The stamp is fresh, so the failure below can come from the settings alone.
  ASSERT_TRUE(TouchLastUpdate(dir));
  WriteFile(home.DataDir() / "config.json", "{oops");
  auto expired = IsExpired(dir);
  ASSERT_FALSE(expired);
  EXPECT_THAT(expired.error().message(),
              StartsWith("load config: parse config " + (home.DataDir() / "config.json").string()));
}

}  // namespace
}  // namespace hivekit::cache
