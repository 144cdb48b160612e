/*
 * Checks that terminal echo stays off exactly as long as its guard lives, and comes back even when
 * a signal ends the process. Pseudo terminals stand in for a real one, and a pipe shows that other
 * descriptors are left alone.
 */
#include "platform/terminal.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace hivekit::platform {
namespace {

bool EchoOn(int fd) {
  termios t{};
  return tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO);
}

TEST(EchoOffTest, OnlyTerminalsAndRestoredOnScopeExit) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto on_pipe = DisableEcho(fds[0]);
  ASSERT_TRUE(on_pipe);
  EXPECT_FALSE(on_pipe->Active());
  close(fds[0]);
  close(fds[1]);

  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  {
    auto guard = DisableEcho(slave);
    ASSERT_TRUE(guard) << guard.error().message();
    EXPECT_TRUE(guard->Active());
    EXPECT_FALSE(EchoOn(slave));
    // The move hands over the duty to restore: echo stays off until the scope ends.
    EchoOff moved = std::move(*guard);
    EXPECT_FALSE(EchoOn(slave));
  }
  EXPECT_TRUE(EchoOn(slave));
  close(master);
  close(slave);
}

TEST(EchoOffTest, SignalThatEndsTheProcessRestoresTheTerminal) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    int master, slave, ready[2];
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto guard = DisableEcho(slave);
      char ok = guard && guard->Active() ? 'y' : 'n';
      (void)!write(ready[1], &ok, 1);
      while (true) pause();
    }
    // The read returns only once the child has turned echo off, so the signal cannot come too
    // early. A signal's default action runs no destructors, so the guard's scope exit cannot be
    // what restores echo here.
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    EXPECT_FALSE(EchoOn(slave));
    kill(child, sig);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "signal " << sig;
    EXPECT_TRUE(EchoOn(slave)) << "signal " << sig;
    for (int fd : {master, slave, ready[0], ready[1]}) close(fd);
  }
}

}  // namespace
}  // namespace hivekit::platform
