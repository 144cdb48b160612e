#include <charconv>
#include <cstdint>

#include "base/strings.hpp"
#include "daemon/runtime/runtime.hpp"
#include "fsx/fsx.hpp"
#include "platform/file.hpp"
#include "platform/procinfo.hpp"

namespace hivekit::daemon::runtime {

namespace fs = std::filesystem;

bool IsAlreadyRunning(const Error& err) { return err.As<AlreadyRunning>() != nullptr; }

Result<InstanceLock> InstanceLock::Acquire(const fs::path& lock_path) {
  auto prefix = Sprintf("lock %s", lock_path.c_str());
  if (auto info = platform::LstatPath(lock_path); info && info->IsSymlink())
    return Fail(prefix + ": a symbolic link, not used as the daemon lock");
  auto file = platform::LockFile::Open(lock_path);
  if (!file) return Wrap(prefix, file.error());
  auto taken = file->TryLock();
  if (!taken) return Wrap(prefix, taken.error());
  if (!*taken) return Fail(Error("daemon already running", AlreadyRunning{}));
  return InstanceLock(std::move(*file));
}

void InstanceLock::Release() {
  // The file is left in place: deleting it while another process waits to open
  // it would let two daemons lock two different files of the same name.
  (void)file_.Close();
}

Result<InstanceLock> AcquireSingleInstance() {
  HK_TRY_ASSIGN(auto dir, LocksDir());
  return InstanceLock::Acquire(dir / "daemon.lock");
}

void CleanupStale(const fs::path& run_dir) {
  (void)platform::RemoveFile(run_dir / "daemon.sock");
  (void)platform::RemoveFile(run_dir / "daemon.pid");
}

void WritePID(const fs::path& run_dir) {
  (void)fsx::AtomicWritePrivate(run_dir / "daemon.pid", std::to_string(platform::ProcessId()));
}

void RemovePID(const fs::path& run_dir) { (void)platform::RemoveFile(run_dir / "daemon.pid"); }

bool IsPidFileRunning(const fs::path& pid_file) {
  auto text = fsx::ReadPrivateFileIfExists(pid_file);
  if (!text || !*text) return false;
  std::string_view digits = TrimSpace(**text);
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid == 0) return false;
  if (!platform::ProcessRunning(pid)) return false;
  auto image = platform::ProcessImagePath(pid);
  // A process whose path cannot be read (another user's) still counts: the
  // pid file's owner may be running it.
  if (image && !Contains(ToLowerAscii(image->string()), "hivekit")) return false;
  return true;
}

bool IsPidFileRunning() {
  auto dir = RunDir();
  return dir && IsPidFileRunning(*dir / "daemon.pid");
}

}  // namespace hivekit::daemon::runtime
