/*
 * Wraps the Linux file calls so that a failure comes back as a Result or Status built from errno.
 * Opening translates the program's flags first, and OpenFileToRead adds a type check on top of
 * OpenFile; the stat calls fill a FileInfo through one shared helper. Opens, reads and writes are
 * repeated when a signal interrupts them. A read may return fewer bytes than asked, while the
 * WriteAll functions loop until everything is written or a call fails.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "platform/file.hpp"
#include "platform/syserror.hpp"
#include "platform/wait_posix.hpp"

namespace hivekit::platform {

namespace {

std::unexpected<Error> FailErrno() { return Fail(SysError(errno)); }

int OpenFlagsOf(unsigned flags) {
  // Setting close-on-exec in the open itself leaves no moment in which another thread could start
  // a child that inherits the descriptor.
  int out = O_CLOEXEC;
  // The access modes are alternatives, not bits to combine, so one is picked: read-write wins over
  // write, and kOpenRead, being 0, is what remains.
  if (flags & kOpenReadWrite)
    out |= O_RDWR;
  else if (flags & kOpenWrite)
    out |= O_WRONLY;
  else
    out |= O_RDONLY;
  if (flags & kOpenCreate) out |= O_CREAT;
  if (flags & kOpenTruncate) out |= O_TRUNC;
  if (flags & kOpenExclusive) out |= O_EXCL;
  if (flags & kOpenNoFollow) out |= O_NOFOLLOW;
  if (flags & kOpenNonBlock) out |= O_NONBLOCK;
  return out;
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.Type = S_ISREG(st.st_mode)   ? FileType::kRegular
              : S_ISDIR(st.st_mode) ? FileType::kDirectory
              : S_ISLNK(st.st_mode) ? FileType::kSymlink
                                    : FileType::kOther;
  info.Mode = st.st_mode & 07777;
  // A negative size would turn into a huge unsigned number, so it becomes 0.
  info.Size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  info.ModifiedSeconds = st.st_mtim.tv_sec;
  info.ModifiedNanoseconds = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  info.ChangedNanoseconds = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
  info.Device = st.st_dev;
  info.Inode = st.st_ino;
  return info;
}

}  // namespace

Result<Fd> OpenFile(const std::filesystem::path& path, unsigned flags, unsigned mode) {
  const int native = OpenFlagsOf(flags);
  int fd;
  do {
    fd = ::open(path.c_str(), native, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FailErrno();
  return Fd(fd);
}

Result<Fd> OpenFileToRead(const std::filesystem::path& path, unsigned flags) {
  // Only kOpenNoFollow is taken from the caller; write, create or truncate flags have no effect
  // here.
  HK_TRY_ASSIGN(auto fd, OpenFile(path, (flags & kOpenNoFollow) | kOpenRead | kOpenNonBlock));
  struct stat st {};
  // Checking the open descriptor, not the path, means the name cannot be switched to another file
  // between check and use.
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError(errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Fail("not a regular file");
  return fd;
}

Result<FileInfo> StatPath(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FailErrno();
  return InfoOf(st);
}

Result<FileInfo> LstatPath(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return FailErrno();
  return InfoOf(st);
}

Result<FileInfo> StatFile(const Fd& fd) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return FailErrno();
  return InfoOf(st);
}

Result<std::size_t> ReadSome(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return FailErrno();
  }
}

Result<std::size_t> ReadSome(int fd, char* buffer, std::size_t size, const Context& ctx) {
  // A context that can never end needs no wait; the plain read then blocks by itself.
  if (ctx.Cancellable()) HK_TRY(internal::WaitReady(fd, POLLIN, ctx, std::nullopt));
  return ReadSome(fd, buffer, size);
}

Result<std::size_t> ReadSomeAt(const Fd& fd, char* buffer, std::size_t size, std::int64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd.get(), buffer, size, offset);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return FailErrno();
  }
}

Status WriteAll(int fd, std::string_view data) {
  // One call may take only part of the data: of 10 bytes, 4 may go first and 6 next. After an
  // error the part already written stays.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status WriteAllAt(const Fd& fd, std::string_view data, std::int64_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd.get(), data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno();
    }
    // Data and offset move together: 4 of 10 bytes written at 100 leave 6 to write at 104.
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

Status Truncate(const Fd& fd, std::int64_t size) {
  if (::ftruncate(fd.get(), size) != 0) return FailErrno();
  return {};
}

Status SetMode(const Fd& fd, unsigned mode) {
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return FailErrno();
  return {};
}

Status Sync(const Fd& fd) {
  if (::fsync(fd.get()) != 0) return FailErrno();
  return {};
}

void AdviseSequential(const Fd& fd) {
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

Status Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return FailErrno();
  return {};
}

Status RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The kernel checks and renames in one step, so nobody can create `to` in between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return FailErrno();
  return {};
}

Status RemoveFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return FailErrno();
  return {};
}

Status MakeDir(const std::filesystem::path& path, unsigned mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return FailErrno();
  return {};
}

std::uint32_t RandomNumber() {
  std::uint32_t n = 0;
  // A failed or short result falls through to a generator kept per thread, which needs no lock.
  if (::getrandom(&n, sizeof n, 0) == static_cast<ssize_t>(sizeof n)) return n;
  static thread_local std::mt19937 fallback{std::random_device{}()};
  return static_cast<std::uint32_t>(fallback());
}

long ProcessId() { return static_cast<long>(::getpid()); }

bool ProcessAlive(long pid) {
  // kill takes 0 and negative numbers as process groups, so they are refused first.
  if (pid <= 0) return false;
  // Signal 0 only tests; EPERM, for a process of another user, still proves that it exists.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace hivekit::platform
