// flock: the cross-process exclusive lock that guards every read-modify-write of a
// shared file (lock files, the plugin store, the index repository, daemon records).
// It excludes other processes and other threads of this process alike.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/filelock.hpp"

namespace hivekit::flock {

// A held lock. Move-only; the destructor releases it. The lock file itself is never
// deleted.
class Lock {
 public:
  Lock() = default;
  Lock(Lock&&) noexcept = default;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  // Unlocks and closes the lock file. Does nothing on an absent or released lock.
  // Errors: "release lock: ..." (the file is closed anyway), "close lock file: ...".
  Status Release();
  bool Held() const { return file_.IsOpen(); }

 private:
  friend Result<Lock> Acquire(const Context&, const std::filesystem::path&,
                              std::chrono::milliseconds);
  explicit Lock(platform::LockFile file) : file_(std::move(file)) {}
  platform::LockFile file_;
};

// Takes the lock on `path` (created on first use, folder included), trying at once
// and then every 100 ms until `timeout` has passed or `ctx` ends. A zero timeout
// still makes one attempt. Errors: "create lock dir: ...", "open lock file <path>: ...",
// "acquire lock: <context error>", "acquire lock on <path>: timed out after 15s".
[[nodiscard]] Result<Lock> Acquire(const Context& ctx, const std::filesystem::path& path,
                                   std::chrono::milliseconds timeout);

namespace internal {
// A duration as Go prints it: "0s", "100ms", "15s", "1m30s", "1h0m0s", "1.5s".
std::string FormatDuration(std::chrono::nanoseconds d);
}  // namespace internal

}  // namespace hivekit::flock
