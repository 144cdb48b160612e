// Files by descriptor and by name: the few operations the program builds its
// file handling on. Every failure is the bare system reason with the error
// number as a payload (platform::ErrnoOf); callers name the file and the step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/fd.hpp"

namespace hivekit::platform {

// How OpenFile opens; combine with |.
enum OpenFlags : unsigned {
  kOpenRead = 0,
  kOpenWrite = 1u << 0,
  kOpenReadWrite = 1u << 1,
  kOpenCreate = 1u << 2,     // create when missing, with the given mode
  kOpenTruncate = 1u << 3,   // empty an existing file
  kOpenExclusive = 1u << 4,  // with kOpenCreate: fail when the name exists
  kOpenNoFollow = 1u << 5,   // fail when the name is a symbolic link
  kOpenNonBlock = 1u << 6,   // never wait (a pipe without a writer)
};

// Opens `path`, never inherited by child processes; retried when interrupted.
[[nodiscard]] Result<Fd> OpenFile(const std::filesystem::path& path, unsigned flags,
                                  unsigned mode = 0);

// Opens `path` to read it, the one way every file from a project or home folder
// is opened: such a file is anyone's, and a named pipe there would hold the
// command (or the shell, waiting on Tab) until someone wrote to it. So opening
// never waits, and only a regular file is kept (a folder too: reading it then
// fails with "is a directory", as reading a folder does). `flags` may add
// kOpenNoFollow. Error: SysErrno with the bare reason; a pipe, socket or device
// is "not a regular file", for the caller to put in context with the path.
[[nodiscard]] Result<Fd> OpenFileToRead(const std::filesystem::path& path,
                                        unsigned flags = kOpenRead);

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

// What the file system records about one file.
struct FileInfo {
  FileType Type = FileType::kOther;
  unsigned Mode = 0;  // permission bits (07777)
  std::uint64_t Size = 0;
  std::int64_t ModifiedSeconds = 0;      // since the epoch
  std::int64_t ModifiedNanoseconds = 0;  // since the epoch, as finely as the file system keeps it
  std::int64_t ChangedNanoseconds = 0;   // status change (no tool sets it back), likewise
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;

  bool IsRegular() const { return Type == FileType::kRegular; }
  bool IsDirectory() const { return Type == FileType::kDirectory; }
  bool IsSymlink() const { return Type == FileType::kSymlink; }
  // True when both describe the same file (one is a hard link or the path of the other).
  bool SameFileAs(const FileInfo& other) const {
    return Device == other.Device && Inode == other.Inode;
  }
};

// The file `path` names, links followed.
Result<FileInfo> StatPath(const std::filesystem::path& path);
// The file `path` names; a link is described itself, not followed.
Result<FileInfo> LstatPath(const std::filesystem::path& path);
// The open file.
Result<FileInfo> StatFile(const Fd& fd);

// Reads up to `size` bytes; 0 at the end of the file. Retried when interrupted.
Result<std::size_t> ReadSome(int fd, char* buffer, std::size_t size);
inline Result<std::size_t> ReadSome(const Fd& fd, char* buffer, std::size_t size) {
  return ReadSome(fd.get(), buffer, size);
}
// ReadSome that first waits until the descriptor has something to read or
// `ctx` ends (its error then): a wait for typed input that an interrupt of the
// command must be able to end.
Result<std::size_t> ReadSome(int fd, char* buffer, std::size_t size, const Context& ctx);
// Reads up to `size` bytes at `offset`, leaving the current position alone; 0
// at the end of the file. Retried when interrupted.
Result<std::size_t> ReadSomeAt(const Fd& fd, char* buffer, std::size_t size, std::int64_t offset);
// Writes all of `data` at the current position.
Status WriteAll(int fd, std::string_view data);
inline Status WriteAll(const Fd& fd, std::string_view data) { return WriteAll(fd.get(), data); }
// Writes all of `data` at `offset`, leaving the current position alone.
Status WriteAllAt(const Fd& fd, std::string_view data, std::int64_t offset);
// Sets the file's length to `size`.
Status Truncate(const Fd& fd, std::int64_t size);
// Sets the file's permission bits.
Status SetMode(const Fd& fd, unsigned mode);
// Waits until the file's data has reached the disk.
Status Sync(const Fd& fd);
// Tells the system the file will be read once from start to end (a hint; cannot fail).
void AdviseSequential(const Fd& fd);

// Renames `from` to `to`, replacing a file at `to` atomically.
Status Rename(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames `from` (a file, link or folder) to `to` only when nothing is at `to`;
// otherwise fails with EEXIST and changes nothing.
Status RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes the name `path` (a file or a link, never a folder).
Status RemoveFile(const std::filesystem::path& path);
// Creates the one folder `path` with `mode` (before the umask).
Status MakeDir(const std::filesystem::path& path, unsigned mode);

// A number from the system's random source (a seeded generator when that fails).
std::uint32_t RandomNumber();
// This process's id.
long ProcessId();
// False only when no process with id `pid` exists (one of another user counts
// as alive).
bool ProcessAlive(long pid);

}  // namespace hivekit::platform
