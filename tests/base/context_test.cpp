#include "base/context.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace hivekit {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context ctx;
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.WaitFor(1ms));
  EXPECT_EQ(ctx.Err().message(), "");
}

TEST(ContextTest, CancelWakesWaiterAndChildren) {
  auto [parent, cancel] = Context().WithCancel();
  auto [child, unused] = parent.WithCancel();
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(child.WaitFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
  EXPECT_EQ(child.Err().message(), "context canceled");
  // A child made after the cancellation starts out cancelled.
  EXPECT_TRUE(parent.WithCancel().first.Done());
}

TEST(ContextTest, ChildCancelLeavesParent) {
  auto [parent, cancel] = Context().WithCancel();
  auto [child, child_cancel] = parent.WithCancel();
  child_cancel.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

TEST(ContextTest, TimeoutReportsDeadline) {
  auto [ctx, cancel] = Context().WithTimeout(10ms);
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
}

}  // namespace
}  // namespace hivekit
