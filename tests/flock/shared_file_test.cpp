/*
 * Checks that UpdateSharedFile turns a read, an edit and a write into one update that loses
 * nobody's changes. The tests go through a small wrapper that supplies real reads and atomic
 * writes, so what varies is the edit callback. That callback receives the current text, or nothing
 * for a missing file, and returns the new text or declines. Some edits write the file themselves,
 * standing in for another program that changes it between the read and the write.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "flock/flock.hpp"
#include "fsx/fsx.hpp"
#include "support/home_sandbox.hpp"

namespace hivekit::flock {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Appends `line` to whatever the file holds.
Edit Append(std::string line) {
  return [line = std::move(line)](
             const std::optional<std::string>& text) -> Result<std::optional<std::string>> {
    // A missing file counts as empty text, so the first append creates the content.
    return text.value_or("") + line + "\n";
  };
}

// The read is passed as a callback because one update may need it several times, once for each new
// attempt.
Status Update(const fs::path& file, const Edit& edit) {
  return UpdateSharedFile(
      Context(), file, [&] { return fsx::ReadFileIfExists(file); }, edit,
      [&](const std::string& text) { return fsx::AtomicWriteText(file, text); });
}

// The fixture is built anew for each test, so each one starts without a config file.
class SharedFileTest : public ::testing::Test {
 protected:
  fs::path File() const { return home_.path() / ".codex" / "config.toml"; }
  testsupport::HomeSandbox home_;
};

TEST_F(SharedFileTest, ConcurrentEditsAllLand) {
  std::vector<std::thread> runs;
  // The thread takes its own copy of i, since the loop goes on changing the variable while the
  // thread runs.
  for (int i = 0; i < 8; ++i)
    runs.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j)
        ASSERT_TRUE(Update(File(), Append(std::to_string(i) + "-" + std::to_string(j))));
    });
  for (auto& t : runs) t.join();
  std::string text = fsx::ReadFile(File()).value_or("");
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 10; ++j)
      EXPECT_THAT(text, HasSubstr(std::to_string(i) + "-" + std::to_string(j) + "\n"));
  // No lock file of ours among the agent's files.
  EXPECT_EQ(std::distance(fs::directory_iterator(File().parent_path()), fs::directory_iterator()),
            1);
}

TEST_F(SharedFileTest, AnAgentsRewriteDuringTheEditIsKeptAndTheEditRedone) {
  ASSERT_TRUE(fsx::AtomicWriteText(File(), "agent\n"));
  int calls = 0;
  Edit edit = [&](const std::optional<std::string>& text) -> Result<std::optional<std::string>> {
    // The first time, the agent writes the file while we hold our copy.
    if (++calls == 1) {
      EXPECT_TRUE(fsx::AtomicWriteText(File(), *text + "agent again\n"));
    }
    return *text + "ours\n";
  };
  ASSERT_TRUE(Update(File(), edit));
  EXPECT_EQ(calls, 2);
  // The first result, "agent\nours\n", was dropped because the file had changed; the second call
  // saw both agent lines and added ours.
  EXPECT_EQ(fsx::ReadFile(File()).value_or(""), "agent\nagent again\nours\n");
}

TEST_F(SharedFileTest, AFileThatNeverHoldsStillIsLeftToItsWriter) {
  ASSERT_TRUE(fsx::AtomicWriteText(File(), "0\n"));
  Edit edit = [&](const std::optional<std::string>& text) -> Result<std::optional<std::string>> {
    EXPECT_TRUE(fsx::AtomicWriteText(File(), *text + "x\n"));
    return std::string("ours\n");
  };
  auto st = Update(File(), edit);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("请稍后重试"));
  // Each x is one edit call, so five attempts were made, and "ours" was not written after any of
  // them.
  EXPECT_EQ(fsx::ReadFile(File()).value_or(""), "0\n" + std::string("x\nx\nx\nx\nx\n"));
}

TEST_F(SharedFileTest, NothingToChangeLeavesTheFileAlone) {
  Edit none = [](const std::optional<std::string>&) -> Result<std::optional<std::string>> {
    // An empty result means no write, so the missing file is not created either.
    return std::nullopt;
  };
  ASSERT_TRUE(Update(File(), none));
  EXPECT_FALSE(fs::exists(File()));
}

}  // namespace
}  // namespace hivekit::flock
