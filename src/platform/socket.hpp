// Local stream sockets between processes of one machine: the daemon's request
// endpoint and its clients. Every wait is bounded by a context or a deadline,
// and each end can learn which user runs the process at the other end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/fd.hpp"

namespace hivekit::platform {

// A numeric user id.
using Uid = std::uint32_t;

// The effective user id of this process.
Uid EffectiveUid();

// The longest socket path, in bytes, that a local socket address can hold.
std::size_t MaxSocketPathLength();

// Payload of the error ReadLine gives when no line feed came within its cap.
struct LineTooLong {};

// Makes `dir` a folder that only its owner can enter (mode 0700), creating it
// and its missing parents. What is already there must be a real folder (a link
// is not followed) owned by this process's user, whoever that is; nothing of
// another owner is ever changed.
// Errors: "mkdir <dir>: <reason>", "insecure folder <dir>: <why>".
Status EnsurePrivateDir(const std::filesystem::path& dir);

// Checks, changing nothing, that `dir` is a real folder owned by this process's
// user or by root that no one else may enter. Error: "insecure folder <dir>: <why>".
Status CheckPrivateDir(const std::filesystem::path& dir);

// One connected stream. Move-only; closing or destroying it ends the connection.
class LocalStream {
 public:
  using Clock = std::chrono::steady_clock;

  LocalStream() = default;
  LocalStream(LocalStream&&) noexcept = default;
  LocalStream& operator=(LocalStream&&) noexcept = default;

  // Connects to the socket at `path`; a full backlog is retried until `ctx` ends.
  // Errors: "dial unix <path>: <reason>", or the context's own error.
  [[nodiscard]] static Result<LocalStream> Connect(const std::filesystem::path& path,
                                                   const Context& ctx);

  // After `deadline`, reads and writes fail with "i/o timeout"; nullopt: no deadline.
  void SetDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  // The user running the process at the other end, as the kernel recorded it
  // when the connection was made.
  Result<Uid> PeerUid() const;

  // Reads up to and including the first line feed. Bytes that came before an
  // end of stream, an error or the deadline are returned without it; a failure
  // only when nothing arrived ("EOF", "i/o timeout", the context's error, the
  // system reason). More than `cap` bytes without a line feed fail with
  // "line longer than <cap> bytes" and a LineTooLong payload.
  Result<std::string> ReadLine(std::size_t cap, const Context& ctx);

  // Writes all of `data`. A peer that is gone fails with "broken pipe", never a signal.
  Status WriteAll(std::string_view data, const Context& ctx);

  // Waits until the peer closes its end or the connection fails (true), or until
  // `stop` ends (false). Whatever the peer still sends meanwhile is discarded.
  bool WaitPeerClosed(const Context& stop);

  // Ends both directions at once, waking a WaitPeerClosed of another thread; the
  // descriptor stays open until Close.
  void Shutdown();
  // Ends this side's writing only: the peer reads an end of stream after what was sent.
  void CloseWrite();

  Status Close() { return fd_.Close(); }
  bool IsOpen() const { return fd_.valid(); }

  // Adopts a connected descriptor (for the listener, and for tests' socket pairs).
  explicit LocalStream(Fd fd) : fd_(std::move(fd)) {}

 private:
  Fd fd_;
  std::optional<Clock::time_point> deadline_;
};

// A listening socket bound to a path.
class LocalListener {
 public:
  LocalListener() = default;
  LocalListener(LocalListener&& other) noexcept = default;
  LocalListener& operator=(LocalListener&& other) noexcept;
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;
  ~LocalListener() { Close(); }

  // Binds a socket at `path` with permission bits `mode` and listens. A socket
  // left behind by a process that no longer answers is replaced; one that
  // answers fails "listen <path>: address already in use", and anything at
  // `path` that is not a socket is never removed.
  [[nodiscard]] static Result<LocalListener> Listen(const std::filesystem::path& path,
                                                    unsigned mode);

  // The next connection, or nullopt once `ctx` has ended. Errors: the system
  // reason; "too many open files" and the like are worth retrying later.
  Result<std::optional<LocalStream>> Accept(const Context& ctx);

  // Stops listening and removes the socket file if it is still the one bound here.
  void Close();

  const std::filesystem::path& path() const { return path_; }

 private:
  Fd fd_;
  std::filesystem::path path_;
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
};

// True for accept failures that come from a passing shortage of resources.
bool AcceptRetryable(const Error& err);

}  // namespace hivekit::platform
