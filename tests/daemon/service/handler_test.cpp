#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/service/service.hpp"
#include "support/git_fixture.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::daemon::service {
namespace {

// systemd's end of $NOTIFY_SOCKET: a datagram socket whose messages the test reads.
class FakeNotifySocket {
 public:
  FakeNotifySocket() {
    path_ = (dir_.path() / "notify").string();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{5, 0};  // every read is bounded
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FakeNotifySocket() { ::close(fd_); }
  const std::string& path() const { return path_; }
  // The next message, or "" when none came within the bound.
  std::string Next() {
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, n) : std::string();
  }

 private:
  testsupport::ScratchDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST(ServiceHandler, ReportsReadinessAndStopsTheDaemonOnSigterm) {
  FakeNotifySocket notify;
  testsupport::ScopedEnv env;
  env.Set("NOTIFY_SOCKET", notify.path());
  std::atomic<bool> saw_cancel{false};
  // Runs on this test's own thread: the handler blocks SIGTERM here, and the
  // daemon's thread inherits that, so the signal reaches only the watcher.
  Status result = RunServiceHandler([&](const Context& ctx) -> Status {
    EXPECT_EQ(notify.Next(), "READY=1");
    ::kill(::getpid(), SIGTERM);
    bool ended = ctx.WaitFor(std::chrono::seconds(10));
    saw_cancel = ended;
    return {};
  });
  EXPECT_TRUE(result);
  EXPECT_TRUE(saw_cancel) << "SIGTERM must end the daemon's context";
  EXPECT_EQ(notify.Next(), "STOPPING=1");
}

TEST(ServiceHandler, ADaemonThatEndsByItselfReportsItsError) {
  FakeNotifySocket notify;
  testsupport::ScopedEnv env;
  env.Set("NOTIFY_SOCKET", notify.path());
  Status result = RunServiceHandler([](const Context&) -> Status { return Fail("boom"); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "boom");
  std::vector<std::string> seen{notify.Next(), notify.Next()};
  EXPECT_EQ(seen, (std::vector<std::string>{"READY=1", "STOPPING=1"}));
}

TEST(ServiceHandler, AnUnreachableServiceManagerIsAnError) {
  testsupport::ScratchDir dir;
  testsupport::ScopedEnv env;
  env.Set("NOTIFY_SOCKET", (dir.path() / "absent").string());
  Status result = RunServiceHandler([](const Context& ctx) -> Status {
    ctx.WaitFor(std::chrono::seconds(10));
    return {};
  });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("notify ")) << result.error().message();
}

}  // namespace
}  // namespace hivekit::daemon::service
