/*
 * Checks when a transfer meter draws, redraws and clears its line, and how that line is worded.
 * Time moves only when a test advances FakeClock, which the meter reads through a callback, and
 * RecordingOutput keeps the drawn lines in order, so no test has to sleep.
 */
#include "progress/progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hivekit::progress {
namespace {

using std::chrono::milliseconds;

// Records what a meter draws, in order: the line shown, or "<clear>".
class RecordingOutput final : public Output {
 public:
  void Show(std::string_view line) override { events.emplace_back(line); }
  void Clear() override { events.emplace_back("<clear>"); }
  std::vector<std::string> events;
};

struct FakeClock {
  Clock::time_point now{};
  void Advance(Clock::duration d) { now += d; }
};

class MeterTest : public ::testing::Test {
 protected:
  // The meter keeps using the fixture's clock and output, so it must not outlive the test.
  Meter Make(std::int64_t total) {
    return Meter(
        "下载", total, [this] { return clock.now; }, &out);
  }
  FakeClock clock;
  RecordingOutput out;
};

TEST_F(MeterTest, NothingBeforeHalfASecondAndNothingToClear) {
  {
    Meter m = Make(1000);
    clock.Advance(milliseconds(499));
    m.Update(900);
    m.Finish();
  }
  EXPECT_TRUE(out.events.empty());
}

TEST_F(MeterTest, AtMostTenUpdatesASecondThenCleared) {
  Meter m = Make(10 << 20);
  clock.Advance(milliseconds(500));
  // Updates every 10 ms for one second: a line at 500 ms and one per 100 ms.
  std::int64_t done = 0;
  for (int i = 0; i < 100; ++i) {
    done += 50 << 10;
    m.Update(done);
    clock.Advance(milliseconds(10));
  }
  // Updates run from 500 to 1490 ms; one line per 100 ms makes ten, and the range allows one
  // either way.
  const auto shown = out.events.size();
  EXPECT_GE(shown, 9u);
  EXPECT_LE(shown, 11u);
  m.Finish();
  m.Update(done);  // after the end nothing draws again
  ASSERT_EQ(out.events.size(), shown + 1);
  EXPECT_EQ(out.events.back(), "<clear>");
}

TEST_F(MeterTest, UnchangedLineIsNotRedrawn) {
  Meter m = Make(-1);
  clock.Advance(milliseconds(1000));
  m.Update(0);
  clock.Advance(milliseconds(200));
  m.Update(0);
  // Compared while the meter still lives, as its destruction would add "<clear>".
  EXPECT_EQ(out.events, std::vector<std::string>{"下载 0 B"});
}

TEST_F(MeterTest, DestructionClearsAShownLine) {
  {
    Meter m = Make(-1);
    clock.Advance(milliseconds(600));
    m.Update(2048);
  }
  ASSERT_EQ(out.events.size(), 2u);
  EXPECT_EQ(out.events.back(), "<clear>");
}

// Time left is the missing bytes over the average speed: 90 KiB at 1.5 KiB/s is 60 s, shown as
// 1m00s. A total of -1 leaves out both total and time left, and zero elapsed time leaves out the
// speed.
TEST(ProgressFormat, Lines) {
  struct Case {
    std::int64_t done, total;
    Clock::duration elapsed;
    std::string want;
  } cases[] = {
      {512, -1, milliseconds(0), "下载 512 B"},
      {3 << 20, -1, std::chrono::seconds(2), "下载 3.0 MiB  1.5 MiB/s"},
      {1 << 20, 4 << 20, std::chrono::seconds(1), "下载 1.0 MiB / 4.0 MiB  1.0 MiB/s  剩余 3s"},
      {1536, 1536 + 90 * 1024, std::chrono::seconds(1),
       "下载 1.5 KiB / 91.5 KiB  1.5 KiB/s  剩余 1m00s"},
      {4 << 20, 4 << 20, std::chrono::seconds(2), "下载 4.0 MiB / 4.0 MiB  2.0 MiB/s  剩余 0s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatLine("下载", c.done, c.total, c.elapsed), c.want) << c.want;
}

}  // namespace
}  // namespace hivekit::progress
