// tarx internals shared by its sources and its tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "tarx/tarx.hpp"

namespace hivekit::tarx::internal {

// An open file descriptor, closed when the owner goes away.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Closes now; the error number of a failed close, else 0.
  int Close();

 private:
  void Reset() { (void)Close(); }
  int fd_;
};

struct Limits {
  std::int64_t MaxEntries = kMaxEntries;
  std::int64_t MaxFileSize = kMaxFileSize;
  std::int64_t MaxTotalSize = kMaxTotalSize;
};

// UnpackBytes with the given limits (tests use small ones).
Status UnpackBytes(std::string_view archive, const std::filesystem::path& dest,
                   const Limits& limits);

// Lexical clean of a "/"-separated path: repeated separators collapsed, "." and
// ".." elements resolved, no trailing separator; "" becomes ".".
std::string CleanPath(std::string_view path);

// The path `name` (an archive entry name) names inside `dest` (absolute and
// clean), or the refusal for an empty, absolute or escaping name.
Result<std::string> SafeJoin(const std::string& dest, std::string_view name);

}  // namespace hivekit::tarx::internal
