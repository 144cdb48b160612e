// An exclusive lock on the first byte of a lock file, as an open-file-description
// lock: it belongs to the open file, not to the process, so two opens in one
// process exclude each other just as two processes do.
#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "platform/fd.hpp"

namespace hivekit::platform {

// An open lock file. Move-only; closing it (or destroying it) drops any lock it holds.
class LockFile {
 public:
  LockFile() = default;
  LockFile(LockFile&& other) noexcept = default;
  LockFile& operator=(LockFile&& other) noexcept = default;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Opens `path` for reading and writing, creating it owner read/write when missing.
  // Error: the bare system reason ("permission denied"); callers name the file.
  [[nodiscard]] static Result<LockFile> Open(const std::filesystem::path& path);

  // One attempt that never blocks: true when taken, false when another holder has it.
  Result<bool> TryLock();
  // Drops the lock; the file stays open.
  Status Unlock();
  // Closes the file (dropping the lock). Closing a closed file does nothing.
  Status Close();
  bool IsOpen() const { return fd_.valid(); }

 private:
  explicit LockFile(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace hivekit::platform
