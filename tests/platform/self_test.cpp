/*
 * Checks that the running program finds its own absolute path, and that the " (deleted)" mark
 * Linux adds to a replaced executable's link is removed.
 */
#include "platform/self.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace hivekit::platform {
namespace {

TEST(ExecutablePathTest, NamesThisTestProgram) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(path->is_absolute());
  EXPECT_TRUE(std::filesystem::equivalent(*path, "/proc/self/exe"));
}

TEST(ExecutablePathTest, ReplacedExecutableKeepsItsOldPath) {
  EXPECT_EQ(internal::StripDeletedMarker("/opt/hivekit/hivekit (deleted)"), "/opt/hivekit/hivekit");
  EXPECT_EQ(internal::StripDeletedMarker("/opt/hivekit/hivekit"), "/opt/hivekit/hivekit");
  // Only a mark at the very end counts.
  EXPECT_EQ(internal::StripDeletedMarker("/a (deleted)/b"), "/a (deleted)/b");
}

}  // namespace
}  // namespace hivekit::platform
