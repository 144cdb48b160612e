/*
 * Checks how cancellation and deadlines travel through a tree of contexts. Ending a parent ends
 * its children, wakes their waiters and runs their callbacks, while ending a child leaves the
 * parent alone. The handle returned by OnCancel controls how long a callback stays registered.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace hivekit {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context ctx;
  EXPECT_FALSE(ctx.Done());
  // False means the time ran out with the context still alive; true means the context ended.
  EXPECT_FALSE(ctx.WaitFor(1ms));
  EXPECT_EQ(ctx.Err().message(), "");
}

TEST(ContextTest, CancelWakesWaiterAndChildren) {
  auto [parent, cancel] = Context().WithCancel();
  auto [child, unused] = parent.WithCancel();
  // The init capture gives the thread its own copy of the handle, which still cancels the same
  // context.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(child.WaitFor(10s));
  // The cancel comes after about 20 ms. Staying under 5 s of the 10 s allowed shows that the
  // waiter was woken and did not just time out.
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
  // The text differs from that of an explicit cancel, so callers can tell the two endings apart.
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
}

TEST(ContextTest, OnCancelRunsOnceForAncestorsAndNeverAfterReset) {
  auto [parent, cancel] = Context().WithCancel();
  auto [child, unused] = parent.WithCancel();
  int kept = 0;
  int dropped = 0;
  auto keep = child.OnCancel([&] { ++kept; });
  auto drop = child.OnCancel([&] { ++dropped; });
  drop.Reset();
  // Cancelling the parent reaches callbacks registered on the child, and the second call must not
  // run them again. The counters are read right after, so the callbacks have finished when Cancel
  // returns.
  cancel.Cancel();
  cancel.Cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  // Registered after the fact: runs at once.
  int late = 0;
  auto after = child.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
  // The background context cannot be cancelled, so nothing is kept.
  EXPECT_FALSE(Context().Cancellable());
}

TEST(ContextTest, ResetWaitsForACallbackInProgress) {
  auto [ctx, cancel] = Context().WithCancel();
  std::atomic<bool> entered = false;
  std::atomic<bool> finished = false;
  auto cb = ctx.OnCancel([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([c = cancel] { c.Cancel(); });
  // Bounds the spin below, so a callback that never starts fails the test and does not hang it.
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!entered && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_TRUE(entered);
  // The callback is inside its 50 ms sleep here. Reset has to block until it returns, since an
  // owner may destroy what the callback uses right afterwards; returning early would leave
  // finished false.
  cb.Reset();
  EXPECT_TRUE(finished);
  t.join();
}

}  // namespace
}  // namespace hivekit
