#include "platform/workingset.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace hivekit::platform {
namespace {

// The resident file-backed pages of this process, in kB.
long ResidentFileKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("RssFile:")) return std::stol(line.substr(8));
  return -1;
}

int changed_data = 41;
const char kReadOnlyText[] = "kept in the file";

TEST(TrimImagePages, HandsBackCleanImagePagesAndKeepsWhatTheProgramChanged) {
  ++changed_data;
  const long before = ResidentFileKiB();
  ASSERT_GT(before, 0);

  EXPECT_GT(TrimImagePages(), 0u);

  EXPECT_LT(ResidentFileKiB(), before);
  // Code and read-only data come back from the file; written data was never dropped.
  EXPECT_EQ(changed_data, 42);
  EXPECT_EQ(std::string(kReadOnlyText), "kept in the file");
  EXPECT_EQ(std::to_string(1234567), "1234567");
  // Again, with the pages just touched resident once more.
  EXPECT_GT(TrimImagePages(), 0u);
  EXPECT_EQ(changed_data, 42);
}

}  // namespace
}  // namespace hivekit::platform
