// A user account made for one test and deleted after it. The tests run as
// root, as CI does; what must run as an ordinary user runs as this one.
#pragma once

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/run_process.hpp"

namespace hivekit::testsupport {

class ThrowawayUser {
 public:
  // Creates the account: no home folder, no group of its own, no login shell.
  ThrowawayUser() {
    static std::atomic<int> made{0};
    name_ = "hk-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
    auto added = testing::RunProcess(
        "/usr/sbin/useradd",
        {"--no-create-home", "--no-user-group", "--shell", "/usr/sbin/nologin", name_}, kEnv);
    if (added.ExitCode != 0) {
      error_ =
          "useradd " + name_ + " failed (" + std::to_string(added.ExitCode) + "): " + added.Err;
      return;
    }
    exists_ = true;
    const passwd* pw = ::getpwnam(name_.c_str());
    if (pw == nullptr) {
      error_ = "no passwd entry for " + name_;
      return;
    }
    user_ = testing::RunAs{pw->pw_uid, pw->pw_gid};
  }
  ~ThrowawayUser() {
    if (exists_) testing::RunProcess("/usr/sbin/userdel", {name_}, kEnv);
  }
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  // Empty once the account is there; else why it is not.
  const std::string& error() const { return error_; }
  const testing::RunAs& user() const { return user_; }

  // Gives `path` and everything below it to the user.
  void Own(const std::filesystem::path& path) const {
    // A file left to root shows up as a refused write in the test itself.
    std::error_code ec;
    (void)!::lchown(path.c_str(), user_.uid, user_.gid);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec))
      (void)!::lchown(entry.path().c_str(), user_.uid, user_.gid);
  }

 private:
  inline static const std::vector<std::string> kEnv{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

  std::string name_;
  std::string error_;
  bool exists_ = false;
  testing::RunAs user_{0, 0};
};

}  // namespace hivekit::testsupport
