/*
 * Checks where the configuration lives and how it loads. Each case builds its own HomeSandbox
 * first, since Load takes its path from the home directory and must not see another case's file.
 * One table covers the files that load, and a list of texts covers those that do not parse. A
 * directory in place of the file gives the read failure.
 */
#include "config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/home_sandbox.hpp"

namespace hivekit::config {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using testsupport::HomeSandbox;
using testsupport::WriteFile;

TEST(ConfigTest, PathsLiveUnderTheHomeDirectory) {
  HomeSandbox home;
  EXPECT_EQ(GetDataDir().value(), home.path() / ".hivekit");
  EXPECT_EQ(GetConfigPath().value(), home.path() / ".hivekit" / "config.json");
}

TEST(ConfigTest, LoadsOverDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no config.json at all
    // Differs from `hours` where the number is not positive: -5 is stored as written, while the
    // getter answers 24.
    int stored;                       // CacheExpireHours as read
    int hours;                        // GetCacheExpireHours
  };
  const Case cases[] = {
      {"missing", std::nullopt, 24, 24},
      {"empty object", "{}", 24, 24},
      {"set", R"({"cacheExpireHours": 6})", 6, 6},
      {"zero", R"({"cacheExpireHours": 0})", 0, 24},
      {"negative", R"({"cacheExpireHours": -5})", -5, 24},
      {"null keeps default", R"({"cacheExpireHours": null})", 24, 24},
      {"other case", R"({"CacheExpireHours": 48, "unknown": [1]})", 48, 48},
      {"document null", "null", 24, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HomeSandbox home;
    if (c.file) WriteFile(home.DataDir() / "config.json", *c.file);
    auto cfg = Load();
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->CacheExpireHours, c.stored);
    EXPECT_EQ(cfg->GetCacheExpireHours(), c.hours);
  }
}

TEST(ConfigTest, ReportsUnreadableAndBrokenFiles) {
  // An empty file fails, unlike a missing one or the document null. The string "12" and the
  // fraction 1.5 are refused, not converted.
  for (const char* text :
       {"{not json", "", R"({"cacheExpireHours": "12"})", R"({"cacheExpireHours": 1.5})", "[]"}) {
    SCOPED_TRACE(text);
    HomeSandbox home;
    fs::path path = home.DataDir() / "config.json";
    WriteFile(path, text);
    auto cfg = Load();
    ASSERT_FALSE(cfg);
    EXPECT_THAT(cfg.error().message(), StartsWith("parse config " + path.string() + ": "));
  }

  HomeSandbox home;
  fs::path path = home.DataDir() / "config.json";
  // The path exists but is no regular file, so this fails as a read and not as a parse.
  fs::create_directories(path);
  auto cfg = Load();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "read config " + path.string() + ": is a directory");
}

}  // namespace
}  // namespace hivekit::config
