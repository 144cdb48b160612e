// selfupdate: the self-update of managed installations. Every start of a
// managed program hands a detached background process the job of asking the
// release site for a newer version; that process downloads it, verifies size
// and SHA-256, installs it beside the old ones, switches the command shim to it
// and has the new executable restart an outdated daemon. The next start of the
// new version announces the upgrade. Nothing here ever fails the user's command.
//
// Layout under the home directory:
//   .local/share/hivekit/versions/<version>/hivekit   the executables
//   .local/bin/hivekit                                the shim (a #!/bin/sh script)
//   .hivekit/.last-version-check, update.log, update.lock
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace hivekit::selfupdate {

// The release asset this build installs.
inline constexpr std::string_view kPlatformKey = "linux_amd64";
inline constexpr std::string_view kAssetName = "hivekit_linux_amd64";

// ---- the check at start ----

// Starts the background update for `version`; false when it could not be.
using SpawnFunc = std::function<bool(std::string_view version)>;

// Called before every command with the program version and the full argument
// list (program path first). Announces a finished upgrade, warns after three
// failures in a row, and, for a managed executable, spawns the background
// update without waiting, unless an attempt holds the update lock (the new
// one would only give up). `executable` empty means the running one; `spawn`
// empty means SpawnUpdate. The caller ignores any failure.
Status MaybeCheckVersion(std::string_view current, const std::vector<std::string>& args,
                         const std::filesystem::path& executable = {}, const SpawnFunc& spawn = {});

// Why the check is skipped: "env-disabled" (HIVEKIT_NO_UPDATE is "1"),
// "dev-mode" (the program path contains "/tsx/" or ends with "/tsx"), or empty.
std::string ShouldSkip(const std::vector<std::string>& args);

// Starts `hivekit __selfupdate-apply <version>` detached from the running
// executable; false when the version is not a release version or nothing
// could be started.
bool SpawnUpdate(std::string_view version);

// The body of `hivekit __selfupdate-apply <from>`: one update attempt under the
// update lock, recorded in the state and the history. Returns nothing.
void RunBackgroundUpdate(std::string_view from);

// ---- versions and places ----

// A release version: digits.digits.digits, optionally "-" or "+" and a suffix
// of letters, digits, "." and "-". "dev" and bare commit ids are not.
bool IsReleaseVersion(std::string_view version);

// ~/.local/share/hivekit
Result<std::filesystem::path> InstallationBase();
// Whether `executable` lies below the installation base (byte-wise prefix
// "<base>/"; the base is tried as given and with its links resolved).
bool IsManaged(const std::filesystem::path& executable);
// ~/.local/share/hivekit/versions/<version>/hivekit
Result<std::filesystem::path> VersionExecutable(std::string_view version);
// ~/.local/bin/hivekit
Result<std::filesystem::path> ShimPath();
// ~/.local/share/hivekit/release-site: the release site the install script
// installed from, one line.
Result<std::filesystem::path> ReleaseSitePath();
// The release site and where that choice came from.
struct ReleaseSite {
  std::string URL;
  std::string From;  // "env" (HIVEKIT_INSTALL_BASE_URL), "installation" or "built-in"
};
// HIVEKIT_INSTALL_BASE_URL when set, else the site the installation
// recorded, else the build setting; blanks and trailing "/" trimmed.
ReleaseSite ResolveReleaseSite();
// The URL of ResolveReleaseSite.
std::string DistributionBaseURL();
// The one-line shell command that reinstalls from the release site.
std::string ReinstallCommand();

// ---- state and history ----

// ~/.hivekit/.last-version-check
struct State {
  std::string CheckedAt;                        // "checkedAt"
  std::string Latest;                           // "latest"
  int FailCount = 0;                            // "failCount"
  std::optional<std::string> UpdateInProgress;  // "updateInProgress", left out when absent
};

// One line of ~/.hivekit/update.log.
struct UpdateLogEntry {
  std::string At;     // "at"
  std::string From;   // "from"
  std::string To;     // "to"
  bool Ok = false;    // "ok"
  std::string Error;  // "error", left out when empty
};

Result<std::filesystem::path> GetStatePath();
Result<std::filesystem::path> GetLogPath();
// The state; none when the file is missing or does not decode.
std::optional<State> ReadState();
// Error: "write version state <path>: ...".
Status WriteState(const State& state);
// Appends one compact JSON line (file 0644, folder 0755).
Status AppendLog(const UpdateLogEntry& entry);
// The last `count` entries in file order (all when count < 0); a missing file
// gives none; blank and undecodable lines are skipped.
Result<std::vector<UpdateLogEntry>> ReadRecentLogs(int count);
Result<std::vector<UpdateLogEntry>> ReadRecentLogs(const std::filesystem::path& path, int count);

namespace internal {

// latest.json: the release's version and one asset per platform key.
struct ReleaseAsset {
  std::string Name;
  std::string Sha256;     // 64 hexadecimal digits, any case
  std::int64_t Size = 0;  // 0: not given
};
struct ReleaseManifest {
  std::string Version;
  std::map<std::string, ReleaseAsset> Files;
};
// The manifest decoded from `body` (the first MiB of the reply). Errors:
// "decode latest.json: ...", "latest.json contains invalid version \"...\"".
Result<ReleaseManifest> DecodeReleaseManifest(std::string_view body);
// The checks an asset passes before anything is downloaded: a plain file
// name, a digest of 64 hexadecimal digits, a size not below 0, and this
// platform's asset name. Errors: "latest.json contains invalid asset name
// ...", "... invalid sha256 for linux_amd64[: ...]", "... invalid size for
// linux_amd64", "latest.json asset for linux_amd64 is ..., want ...".
Status ValidateAsset(const ReleaseAsset& asset);

// What one attempt did: whether a new version went in, the version the site
// offered (empty when the manifest was not read), and the failure if any.
struct ApplyOutcome {
  bool Updated = false;
  std::string Offered;
  std::optional<Error> Failure;
};
// Fetches latest.json from `base_url` and, when it offers a newer version than
// `from`, installs it, switches the shim and restarts an outdated daemon.
ApplyOutcome ApplyLatest(const Context& ctx, std::string_view base_url, std::string_view from,
                         const std::filesystem::path& executable);

// The shim's text for the installed `version`.
std::string ShimText(std::string_view version);

// The update lock, held while the object lives.
class UpdateLock {
 public:
  UpdateLock() = default;
  ~UpdateLock();
  UpdateLock(UpdateLock&& other) noexcept;
  UpdateLock& operator=(UpdateLock&&) = delete;
  bool Held() const { return !path_.empty(); }

 private:
  friend std::optional<UpdateLock> AcquireUpdateLock(const std::filesystem::path&,
                                                     std::chrono::system_clock::time_point);
  std::filesystem::path path_;
  std::uint64_t inode_ = 0;
};
// Whether <dir>/update.lock is held by an attempt: it exists and is at most
// 10 minutes old (by `now`; a time in the future is stale), so that a new
// attempt would give up at once.
bool UpdateLockHeld(const std::filesystem::path& dir,
                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Takes <dir>/update.lock: the file appears with the holder's pid already in
// it; an existing one older than 10 minutes (by `now`) is taken over. None
// when another holds it.
std::optional<UpdateLock> AcquireUpdateLock(
    const std::filesystem::path& dir,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// How long the background update waits, holding the lock, before it asks the
// release site: HIVEKIT_UPDATE_DELAY_MS when it is a whole number of
// milliseconds up to 60,000, else one second.
std::chrono::milliseconds StartDelay();

}  // namespace internal

}  // namespace hivekit::selfupdate
