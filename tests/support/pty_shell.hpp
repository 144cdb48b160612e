// An interactive shell on a pseudo-terminal, typed into the way a user types:
// what its completion inserts is seen through the line the shell then runs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace hivekit::testing {

class PtyShell {
 public:
  // Starts `program` with `args` (argv[0] is `program`) and exactly `env`, as
  // the leader of a session whose terminal is a fresh 80x24 pseudo-terminal.
  PtyShell(const std::string& program, const std::vector<std::string>& args,
           const std::vector<std::string>& env) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const std::string slave_name = ::ptsname(master_);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      int slave = ::open(slave_name.c_str(), O_RDWR);
      if (slave < 0) ::_exit(127);
      ::ioctl(slave, TIOCSCTTY, 0);
      winsize size{};
      size.ws_row = 24;
      size.ws_col = 80;
      ::ioctl(slave, TIOCSWINSZ, &size);
      for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  PtyShell(const PtyShell&) = delete;
  PtyShell& operator=(const PtyShell&) = delete;
  ~PtyShell() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (master_ >= 0) ::close(master_);
  }

  bool Started() const { return master_ >= 0 && pid_ > 0; }

  void Type(std::string_view keys) {
    while (!keys.empty()) {
      ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      keys.remove_prefix(static_cast<size_t>(n));
    }
  }

  // What the terminal showed up to and including the next `text`, from where
  // the last call stopped; false when `text` had not come by `limit`.
  bool ReadUntil(std::string_view text, std::string& shown,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (size_t at = pending_.find(text); at != std::string::npos) {
        shown = pending_.substr(0, at + text.size());
        pending_.erase(0, at + text.size());
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        shown = pending_;
        return false;
      }
      pollfd p{master_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      char buf[4096];
      ssize_t got = ::read(master_, buf, sizeof buf);
      if (got > 0) {
        pending_.append(buf, static_cast<size_t>(got));
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        shown = pending_;
        return false;  // the shell is gone
      }
    }
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string pending_;
};

}  // namespace hivekit::testing
