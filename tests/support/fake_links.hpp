// A file system or user that cannot make symbolic links: every link fails with
// one error number, as the system would report it.
#pragma once

#include <filesystem>

#include "platform/symlink.hpp"
#include "platform/syserror.hpp"

namespace hivekit::testsupport {

class FailingLinks final : public platform::LinkMaker {
 public:
  explicit FailingLinks(int err) : err_(err) {}
  Status MakeSymlink(const std::filesystem::path&, const std::filesystem::path&) const override {
    return Fail(platform::SysError(err_));
  }

 private:
  int err_;
};

}  // namespace hivekit::testsupport
