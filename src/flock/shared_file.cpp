// Read-modify-write of files that hivekit shares with other runs of itself and
// with the agents. Without it, two runs from different projects that both add
// an MCP server to Codex's one config each write back their own copy, and one
// server is lost although both lock files record it.
#include <cstdint>
#include <system_error>

#include "base/strings.hpp"
#include "config/config.hpp"
#include "flock/flock.hpp"

namespace hivekit::flock {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Long enough for another run's whole install to finish its edit.
constexpr auto kSharedFileLockTimeout = 30s;

// FNV-1a: stable across builds and versions, so a daemon and a command of
// different versions pick the same lock file.
std::uint64_t Fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

Result<fs::path> SharedFileLockPath(const fs::path& file) {
  HK_TRY_ASSIGN(fs::path data, config::GetDataDir());
  // A dotfile kept as a link is the file it points to, by whichever name it is edited.
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(file, ec), ec);
  if (ec) resolved = fs::absolute(file).lexically_normal();
  std::string leaf = resolved.filename().string();
  // "_claude.json" rather than a hidden ".claude.json" among the locks.
  if (!leaf.empty() && leaf.front() == '.') leaf.front() = '_';
  return data / "locks" / "files" /
         Sprintf("%s-%016llx.lock", leaf.c_str(),
                 static_cast<unsigned long long>(Fnv1a(resolved.string())));
}

Status UpdateSharedFile(const Context& ctx, const fs::path& file, const Read& read,
                        const Edit& edit, const Write& write) {
  HK_TRY_ASSIGN(fs::path lock_path, SharedFileLockPath(file));
  HK_TRY_ASSIGN(Lock held, Acquire(ctx, lock_path, kSharedFileLockTimeout));
  for (int attempt = 0; attempt < kSharedFileAttempts; ++attempt) {
    // Read inside the lock: what another run wrote before we got it counts.
    HK_TRY_ASSIGN(std::optional<std::string> before, read());
    HK_TRY_ASSIGN(std::optional<std::string> after, edit(before));
    if (!after) return {};
    // The agent may have rewritten the file while we worked on our copy:
    // replacing it now would throw its change away.
    HK_TRY_ASSIGN(std::optional<std::string> now, read());
    if (now != before) continue;
    return write(*after);
  }
  return Fail(file.string() + " 在更新期间被反复改写,请稍后重试");
}

}  // namespace hivekit::flock
