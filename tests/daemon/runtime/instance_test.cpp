#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/runtime/runtime.hpp"
#include "support/dead_process.hpp"
#include "support/home_sandbox.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::daemon::runtime {
namespace {

namespace fs = std::filesystem;
using testsupport::HomeSandbox;
using testsupport::ScratchDir;

// A forked child that takes the daemon lock and holds it until killed.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& lock_path) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      auto lock = InstanceLock::Acquire(lock_path);
      char ok = lock ? '1' : '0';
      (void)!::write(fds[1], &ok, 1);
      while (true) ::pause();
    }
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char got = 0;
    if (::poll(&p, 1, 10000) == 1 && ::read(fds[0], &got, 1) == 1) holding_ = got == '1';
    ::close(fds[0]);
  }
  ~LockHolder() { Kill(); }
  bool holding() const { return holding_; }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};

TEST(InstanceLock, SecondHolderRefusedWhileTheFirstLivesFreeAtOnceAfterAKill) {
  ScratchDir dir;
  fs::path lock_path = dir.path() / "daemon.lock";
  LockHolder holder(lock_path);
  ASSERT_TRUE(holder.holding());

  auto second = InstanceLock::Acquire(lock_path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "daemon already running");
  EXPECT_TRUE(IsAlreadyRunning(second.error()));

  holder.Kill();
  auto third = InstanceLock::Acquire(lock_path);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_TRUE(third->Held());
}

TEST(InstanceLock, ExcludesASecondHolderInTheSameProcessUntilReleased) {
  ScratchDir dir;
  fs::path lock_path = dir.path() / "daemon.lock";
  auto first = InstanceLock::Acquire(lock_path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(IsAlreadyRunning(InstanceLock::Acquire(lock_path).error()));
  first->Release();
  EXPECT_TRUE(InstanceLock::Acquire(lock_path));
}

TEST(InstanceLock, AStaleFileOfACrashedDaemonIsTakenOverWhateverThePidFileSays) {
  HomeSandbox home;
  auto run = RunDir();
  ASSERT_TRUE(run);
  auto locks = LocksDir();
  ASSERT_TRUE(locks);
  std::ofstream(*locks / "daemon.lock") << "";
  // The pid file names a live process, but nothing holds the lock.
  std::ofstream(*run / "daemon.pid") << ::getpid();
  auto lock = AcquireSingleInstance();
  ASSERT_TRUE(lock) << lock.error().message();
}

TEST(InstanceLock, ALinkInPlaceOfTheLockFileIsRefused) {
  ScratchDir dir;
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "daemon.lock");
  auto lock = InstanceLock::Acquire(dir.path() / "daemon.lock");
  ASSERT_FALSE(lock);
  EXPECT_FALSE(IsAlreadyRunning(lock.error()));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST(Folders, RunFolderIsOwnerOnlyEvenWhenMadeWider) {
  HomeSandbox home;
  fs::create_directories(home.DataDir() / "run");
  fs::permissions(home.DataDir() / "run", fs::perms(0755));
  auto run = RunDir();
  ASSERT_TRUE(run) << run.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(run->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto locks = LocksDir();
  auto logs = LogsDir();
  ASSERT_TRUE(locks && logs);
  EXPECT_EQ(*locks, home.DataDir() / "locks");
  EXPECT_EQ(*logs, home.DataDir() / "logs");
}

TEST(Folders, RunFolderThatIsALinkIsRefused) {
  HomeSandbox home;
  ScratchDir other;
  fs::create_directories(home.DataDir());
  fs::permissions(other.path(), fs::perms(0755));
  fs::create_directory_symlink(other.path(), home.DataDir() / "run");
  EXPECT_FALSE(RunDir());
  struct stat st {};
  ASSERT_EQ(::stat(other.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

}  // namespace
}  // namespace hivekit::daemon::runtime
