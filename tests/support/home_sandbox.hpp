// A temporary folder that stands in for the home directory ($HOME) while the
// object lives, so tests never touch the real one. Header only.
//
//   HomeSandbox home;
//   WriteFile(home.DataDir() / "config.json", R"({"cacheExpireHours": 2})");
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/resource_fixture.hpp"

namespace hivekit::testsupport {

class HomeSandbox {
 public:
  HomeSandbox() {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  ~HomeSandbox() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  HomeSandbox(const HomeSandbox&) = delete;
  HomeSandbox& operator=(const HomeSandbox&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  // ~/.hivekit
  std::filesystem::path DataDir() const { return path() / ".hivekit"; }

 private:
  ScratchDir dir_;
  std::optional<std::string> old_;
};

}  // namespace hivekit::testsupport
