/*
 * Checks that the home directory comes from HOME when it is set, and from the user's password
 * entry when HOME is empty. The sandbox is created first, so its path is the expected first
 * answer.
 */
#include "platform/home.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "support/home_sandbox.hpp"

namespace hivekit::platform {
namespace {

TEST(HomeDirTest, PrefersHomeThenPasswordEntry) {
  testsupport::HomeSandbox home;
  auto dir = HomeDir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, home.path());

  ::setenv("HOME", "", 1);  // empty counts as unset; the sandbox restores it
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  dir = HomeDir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, std::filesystem::path(entry->pw_dir));
}

}  // namespace
}  // namespace hivekit::platform
