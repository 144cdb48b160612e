// An open file descriptor and its one owner.
#pragma once

#include <utility>

#include "base/error.hpp"

namespace hivekit::platform {

// The standard streams' descriptors, never owned by an Fd.
inline constexpr int kStdinFd = 0;
inline constexpr int kStdoutFd = 1;
inline constexpr int kStderrFd = 2;

// Owns one open descriptor: closes it when destroyed or reset. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  // The descriptor, or -1 when none is owned.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing; the caller now owns the descriptor.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the owned descriptor (ignoring a failure) and owns `fd` instead.
  void reset(int fd = -1);
  // Closes now, reporting a failed close (the bare reason, errno as payload). The
  // descriptor is released either way; closing nothing succeeds.
  Status Close();

 private:
  int fd_ = -1;
};

}  // namespace hivekit::platform
