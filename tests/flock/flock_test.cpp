#include "flock/flock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/resource_fixture.hpp"

namespace hivekit::flock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::StartsWith;
using testsupport::ScratchDir;

int64_t NowNs() { return Clock::now().time_since_epoch().count(); }

// A second process that holds the lock on `path` until told to let go. The steady
// clock is system-wide, so the child's timestamps compare with ours.
class OtherProcess {
 public:
  explicit OtherProcess(const fs::path& path) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      auto lock = Acquire(Context(), path, 5s);
      char ok = lock ? 'y' : 'n';
      if (::write(up[1], &ok, 1) != 1 || !lock) ::_exit(1);
      char go;
      (void)!::read(down[0], &go, 1);  // a byte or our end closing
      ::usleep(200'000);               // keep the other side waiting a while
      int64_t releasing = NowNs();
      bool released = lock->Release().has_value();
      (void)!::write(up[1], &releasing, sizeof releasing);
      ::_exit(released ? 0 : 1);
    }
    ::close(up[1]);
    ::close(down[0]);
    from_child_ = up[0];
    to_child_ = down[1];
    char ok = 0;
    holding_ = ::read(from_child_, &ok, 1) == 1 && ok == 'y';
  }
  ~OtherProcess() {
    LetGo();
    ::close(from_child_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  bool holding() const { return holding_; }
  // The child releases about 200 ms after this call.
  void LetGo() {
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
  }
  // The steady-clock time just before the child's release.
  int64_t ReleaseTime() {
    int64_t releasing = 0;
    EXPECT_EQ(::read(from_child_, &releasing, sizeof releasing),
              static_cast<ssize_t>(sizeof releasing));
    return releasing;
  }

 private:
  pid_t pid_ = -1;
  int from_child_ = -1, to_child_ = -1;
  bool holding_ = false;
};

TEST(FlockTest, WaiterGetsTheLockOnceAnotherProcessReleases) {
  ScratchDir tmp;
  fs::path path = tmp.path() / "locks" / "lock.json.lock";  // folder made on first use
  OtherProcess other(path);
  ASSERT_TRUE(other.holding());

  // The wait is bounded by the timeout: a release the polling never noticed
  // fails the test there.
  other.LetGo();
  auto lock = Acquire(Context(), path, 10s);
  int64_t acquired = NowNs();
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(lock->Held());
  EXPECT_GE(acquired, other.ReleaseTime()) << "taken while the other process still held it";
}

TEST(FlockTest, TimesOutWhileAnotherProcessHoldsIt) {
  ScratchDir tmp;
  fs::path path = tmp.path() / "x.lock";
  OtherProcess other(path);
  ASSERT_TRUE(other.holding());

  auto start = Clock::now();
  auto lock = Acquire(Context(), path, 300ms);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "acquire lock on " + path.string() + ": timed out after 300ms");
  EXPECT_GE(Clock::now() - start, 300ms);
}

TEST(FlockTest, ThreadsOfOneProcessExcludeEachOther) {
  ScratchDir tmp;
  fs::path path = tmp.path() / "x.lock";
  {
    auto held = Acquire(Context(), path, 0ms);
    ASSERT_TRUE(held);
    auto again = Acquire(Context(), path, 0ms);  // a zero timeout still tries once
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "acquire lock on " + path.string() + ": timed out after 0s");
  }  // released by the destructor

  std::atomic<int> inside{0}, overlaps{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto lock = Acquire(Context(), path, 20s);
        if (!lock) {
          ++failures;
          return;
        }
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::sleep_for(2ms);
        inside.fetch_sub(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(overlaps, 0);
  EXPECT_TRUE(fs::exists(path)) << "the lock file is never deleted";
}

TEST(FlockTest, EndsTheWaitWhenTheContextEnds) {
  ScratchDir tmp;
  fs::path path = tmp.path() / "x.lock";
  auto held = Acquire(Context(), path, 0ms);
  ASSERT_TRUE(held);

  // Cancelled while it waits, with the timeout far off: the context's error,
  // not the timeout's, shows that the cancellation ended the wait.
  auto [ctx, cancel] = Context().WithCancel();
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(250ms);
    cancel.Cancel();
  });
  auto lock = Acquire(ctx, path, 10s);
  canceller.join();
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "acquire lock: context canceled");

  auto [short_ctx, unused] = Context().WithTimeout(150ms);
  lock = Acquire(short_ctx, path, 10s);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "acquire lock: context deadline exceeded");
}

TEST(FlockTest, ReleaseIsIdempotentAndMoveKeepsOneOwner) {
  ScratchDir tmp;
  fs::path path = tmp.path() / "x.lock";
  Lock none;
  EXPECT_TRUE(none.Release());

  auto first = Acquire(Context(), path, 0ms);
  ASSERT_TRUE(first);
  Lock moved = std::move(*first);
  EXPECT_TRUE(moved.Held());
  EXPECT_TRUE(first->Release());  // the moved-from lock holds nothing
  EXPECT_FALSE(Acquire(Context(), path, 0ms)) << "moving must not drop the lock";
  ASSERT_TRUE(moved.Release());
  EXPECT_FALSE(moved.Held());
  EXPECT_TRUE(moved.Release());

  auto other = Acquire(Context(), tmp.path() / "y.lock", 0ms);
  ASSERT_TRUE(other);
  auto again = Acquire(Context(), path, 0ms);
  ASSERT_TRUE(again);
  moved = std::move(*again);
  moved = std::move(*other);  // assigning over a held lock releases it
  EXPECT_TRUE(Acquire(Context(), path, 0ms));
}

TEST(FlockTest, ReportsWhyTheLockFileCannotBeUsed) {
  ScratchDir tmp;
  testsupport::WriteFile(tmp.path() / "file", "x");
  auto under_file = Acquire(Context(), tmp.path() / "file" / "x.lock", 0ms);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message(), "create lock dir: not a directory");

  auto folder = Acquire(Context(), tmp.path(), 0ms);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "open lock file " + tmp.path().string() + ": is a directory");
}

TEST(FlockTest, FormatsDurationsAsGoDoes) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  for (Case c :
       {Case{0s, "0s"}, Case{100ms, "100ms"}, Case{15s, "15s"}, Case{30s, "30s"},
        Case{90s, "1m30s"}, Case{1h, "1h0m0s"}, Case{1500ms, "1.5s"}, Case{3723004ms, "1h2m3.004s"},
        Case{1500us, "1.5ms"}, Case{20us, "20\u00b5s"}, Case{7ns, "7ns"}, Case{-2s, "-2s"}})
    EXPECT_EQ(internal::FormatDuration(c.d), c.text);
}

}  // namespace
}  // namespace hivekit::flock
