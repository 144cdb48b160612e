// Symbolic link creation behind an interface, so a caller that falls back to
// copying can be shown a file system or user that cannot make links.
#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace hivekit::platform {

// Makes symbolic links. Passed to the code that links, so a test hands it a
// fake that fails without touching anyone else's links.
class LinkMaker {
 public:
  virtual ~LinkMaker() = default;
  // Makes `link` a symbolic link whose text is `target`. Nothing at `link` is
  // removed. The error carries SysErrno; its text is the bare reason.
  virtual Status MakeSymlink(const std::filesystem::path& target,
                             const std::filesystem::path& link) const = 0;
};

// The link maker that asks the operating system.
const LinkMaker& SystemLinks();

// True when `err` (through any wrapping) says links cannot be made here at all
// (EPERM, EROFS, ENOTSUP), as opposed to a fault of this one path.
bool SymlinkUnsupported(const Error& err);

}  // namespace hivekit::platform
