// flock: the cross-process exclusive lock that guards every read-modify-write of a
// shared file (lock files, the plugin store, the index repository, daemon records).
// It excludes other processes and other threads of this process alike.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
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

// ---- Files shared with other runs and with the agents ----

// A shared file's text, nullopt when there is no file; errors in the caller's words.
using Read = std::function<Result<std::optional<std::string>>()>;
// What an edit makes of the text read: the new text, or nullopt to leave the
// file as it is.
using Edit = std::function<Result<std::optional<std::string>>(const std::optional<std::string>&)>;
// Replaces the file's text (an atomic write); errors in the caller's words.
using Write = std::function<Status(const std::string&)>;

// How often an edit is redone because the file kept changing under it.
inline constexpr int kSharedFileAttempts = 5;

// One read-modify-write of a file that other hivekit runs and the agents
// themselves rewrite (an agent's MCP file, Claude Code's settings and
// ~/.claude.json, the plugin ledger, the disabled-server stash). Other runs
// are excluded by a lock taken for the whole edit (SharedFileLockPath). An
// agent cannot be excluded, so the file is read again just before it is
// replaced, and when it changed meanwhile `edit` runs again on what is there
// now, up to kSharedFileAttempts times. Errors: the lock's, read's, edit's,
// write's, and "<file> 在更新期间被反复改写,请稍后重试" when it never held still.
Status UpdateSharedFile(const Context& ctx, const std::filesystem::path& file, const Read& read,
                        const Edit& edit, const Write& write);

// The lock file guarding edits of `file`: one per file under
// ~/.hivekit/locks/files/, named after the file and a hash of its resolved
// path, so that no lock file of ours lands in an agent's folder.
Result<std::filesystem::path> SharedFileLockPath(const std::filesystem::path& file);

namespace internal {
// A duration as Go prints it: "0s", "100ms", "15s", "1m30s", "1h0m0s", "1.5s".
std::string FormatDuration(std::chrono::nanoseconds d);
}  // namespace internal

}  // namespace hivekit::flock
