// Symbolic link creation, with a seam that lets tests stand in for a file system
// or user that cannot make links (where callers fall back to copying).
#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace hivekit::platform {

// Makes `link` a symbolic link whose text is `target`. Nothing at `link` is removed.
// The error carries SysErrno; its text is the bare reason ("operation not permitted").
Status MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link);

// True when `err` (through any wrapping) says links cannot be made here at all
// (EPERM, EROFS, ENOTSUP), as opposed to a fault of this one path.
bool SymlinkUnsupported(const Error& err);

// While alive, every MakeSymlink in the process fails with `err` (e.g. EPERM).
// For tests only; guards do not nest.
class ScopedSymlinkFailure {
 public:
  explicit ScopedSymlinkFailure(int err);
  ~ScopedSymlinkFailure();
  ScopedSymlinkFailure(const ScopedSymlinkFailure&) = delete;
  ScopedSymlinkFailure& operator=(const ScopedSymlinkFailure&) = delete;
};

}  // namespace hivekit::platform
