#include "fsx/fsx.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "platform/mapfile.hpp"
#include "platform/symlink.hpp"
#include "platform/syserror.hpp"

namespace hivekit::fsx {

namespace fs = std::filesystem;
using platform::PathError;
using platform::SysError;

namespace {

// An owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the error number (0 on success).
  int Close() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes everything; the error number, or 0.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

uint32_t RandomNumber() {
  uint32_t n = 0;
  if (getrandom(&n, sizeof n, 0) == static_cast<ssize_t>(sizeof n)) return n;
  static thread_local std::mt19937 fallback{std::random_device{}()};
  return static_cast<uint32_t>(fallback());
}

fs::path FolderOf(const fs::path& p) {
  fs::path dir = p.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// The file a chain of symbolic links at `p` finally names (which may not exist
// yet), or `p` itself when it is not a link. Relative link texts count from the
// link's own folder.
Result<fs::path> FollowLinks(const fs::path& p) {
  fs::path cur = p;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    std::error_code ec;
    fs::path target = fs::read_symlink(cur, ec);
    if (ec) return Fail(PathError("readlink", cur, ec));
    cur = target.is_absolute() ? target : cur.parent_path() / target;
  }
  return Fail(PathError("resolve link", p, ELOOP));
}

// A temporary file that deletes itself unless it was renamed into place, so no
// failure leaves a ".tmp-" file behind.
class TempFile {
 public:
  static Result<TempFile> Create(const fs::path& dir) {
    for (int attempt = 0; attempt < 10000; ++attempt) {
      fs::path p = dir / (".tmp-" + std::to_string(RandomNumber()));
      int fd = OpenRetry(p.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      if (fd >= 0) return TempFile(Fd(fd), std::move(p));
      if (errno != EEXIST) return Fail(PathError("open", p, errno));
    }
    return Fail(PathError("open", dir / ".tmp-*", EEXIST));
  }
  TempFile(TempFile&& o) noexcept
      : fd_(std::move(o.fd_)),
        path_(std::move(o.path_)),
        committed_(std::exchange(o.committed_, true)) {}
  ~TempFile() {
    if (!committed_) ::unlink(path_.c_str());
  }

  Fd& fd() { return fd_; }
  const fs::path& path() const { return path_; }
  void Commit() { committed_ = true; }

 private:
  TempFile(Fd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fd fd_;
  fs::path path_;
  bool committed_ = false;
};

Error LinkError(const fs::path& target, const fs::path& link, const Error& cause) {
  return cause.Wrap(Sprintf("symlink %s %s", target.c_str(), link.c_str()));
}

// True when `inner` is `outer` or lies inside it (both canonical).
bool Within(const fs::path& inner, const fs::path& outer) {
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

}  // namespace

Status MkdirAll(const fs::path& dir, unsigned mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError(ENOTDIR));
  }
  fs::path parent = dir.parent_path();
  // "a/b/" has parent "a/b": step past the empty last part.
  if (!dir.has_filename() && parent != dir) parent = parent.parent_path();
  if (!parent.empty() && parent != dir)
    if (auto s = MkdirAll(parent, mode); !s) return s;
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(SysError(err));
  }
  return {};
}

Status AtomicWriteText(const fs::path& path, std::string_view text) {
  fs::path dir = FolderOf(path);
  if (auto s = MkdirAll(dir); !s) return Wrap(Sprintf("mkdir %s", dir.c_str()), s.error());

  // A link (a dotfile kept in a dotfiles repository) stays a link: what it points
  // to is replaced, with the temporary file beside it so the rename stays atomic.
  auto dest = FollowLinks(path);
  if (!dest) return Fail(dest.error());
  fs::path dest_dir = FolderOf(*dest);
  if (dest_dir != dir)
    if (auto s = MkdirAll(dest_dir); !s)
      return Wrap(Sprintf("mkdir %s", dest_dir.c_str()), s.error());

  struct stat old;
  bool replacing = ::stat(dest->c_str(), &old) == 0 && S_ISREG(old.st_mode);

  auto temp = TempFile::Create(dest_dir);
  if (!temp) return Wrap("create temp", temp.error());
  if (int err = WriteAll(temp->fd().get(), text); err != 0)
    return Wrap("write temp", PathError("write", temp->path(), err));
  // Replacing a file keeps the permission bits its owner gave it.
  if (replacing) (void)::fchmod(temp->fd().get(), old.st_mode & 07777);
  if (int err = temp->fd().Close(); err != 0)
    return Wrap("close temp", PathError("close", temp->path(), err));
  if (::rename(temp->path().c_str(), dest->c_str()) != 0)
    return Wrap("rename temp",
                SysError(errno).Wrap(Sprintf("rename %s %s", temp->path().c_str(), dest->c_str())));
  temp->Commit();
  return {};
}

namespace {
template <class Json>
Status WriteJSON(const fs::path& path, const Json& value) {
  auto text = EncodeJSON(value, JsonStyle::kIndented);
  if (!text) return Wrap("marshal json", text.error());
  text->push_back('\n');
  return AtomicWriteText(path, *text);
}
}  // namespace

Status AtomicWriteJSON(const fs::path& path, const nlohmann::ordered_json& value) {
  return WriteJSON(path, value);
}
Status AtomicWriteJSON(const fs::path& path, const nlohmann::json& value) {
  return WriteJSON(path, value);
}

Result<std::string> ReadFile(const fs::path& path) {
  Fd in(OpenRetry(path.c_str(), O_RDONLY));
  if (in.get() < 0) return Fail(SysError(errno));
  return platform::ReadToEnd(in.get());
}

Status CopyFile(const fs::path& src, const fs::path& dst) {
  Fd in(OpenRetry(src.c_str(), O_RDONLY));
  if (in.get() < 0) return Wrap(Sprintf("open %s", src.c_str()), SysError(errno));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return Fail(PathError("stat", src, errno));

  // Copying a file onto itself would truncate it to nothing before reading it.
  struct stat existing;
  if (::stat(dst.c_str(), &existing) == 0 && existing.st_dev == st.st_dev &&
      existing.st_ino == st.st_ino)
    return {};

  Fd out(OpenRetry(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 07777));
  if (out.get() < 0) return Wrap(Sprintf("create %s", dst.c_str()), SysError(errno));

  std::vector<char> buf(128 * 1024);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wrap(Sprintf("copy %s", dst.c_str()), SysError(errno));
    }
    if (n == 0) break;
    if (int err = WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)));
        err != 0)
      return Wrap(Sprintf("copy %s", dst.c_str()), SysError(err));
  }
  if (int err = out.Close(); err != 0) return Fail(PathError("close", dst, err));
  return {};
}

Status CopyDir(const fs::path& src, const fs::path& dst) {
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) return Fail(PathError("stat", src, errno));
  if (auto s = MkdirAll(dst, st.st_mode & 07777); !s)
    return Wrap(Sprintf("mkdir %s", dst.c_str()), s.error());

  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return Fail(PathError("open", src, ec));
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    fs::path from = src / name;
    fs::path to = dst / name;
    struct stat entry;
    if (::lstat(from.c_str(), &entry) != 0) return Fail(PathError("lstat", from, errno));

    if (S_ISDIR(entry.st_mode)) {
      if (auto s = CopyDir(from, to); !s) return s;
    } else if (S_ISLNK(entry.st_mode)) {
      fs::path text = fs::read_symlink(from, ec);
      if (ec) return Fail(PathError("readlink", from, ec));
      auto made = platform::MakeSymlink(text, to);
      if (made) continue;
      Error link_err = LinkError(text, to, made.error());
      // Only a system that cannot make links gets a copy instead; any other failure
      // (say, something already at `to`) is reported, never copied through.
      if (!platform::SymlinkUnsupported(made.error())) return Fail(link_err);
      fs::path real = fs::canonical(from, ec);
      struct stat target;
      if (ec || ::stat(real.c_str(), &target) != 0) return Fail(link_err);
      if (S_ISDIR(target.st_mode)) {
        // A link to the folder being copied (or above it) would copy forever.
        fs::path here = fs::canonical(src, ec);
        if (ec || Within(here, real)) return Fail(link_err);
        if (auto s = CopyDir(real, to); !s) return s;
      } else if (auto s = CopyFile(real, to); !s) {
        return s;
      }
    } else if (auto s = CopyFile(from, to); !s) {
      return s;
    }
  }
  return {};
}

Status CreateSymlink(const fs::path& target, const fs::path& link) {
  // Whatever is at `link` is deleted first; never let that be the root, the
  // working folder or nothing at all.
  fs::path normal = link.lexically_normal();
  if (normal.empty() || normal == "." || normal == ".." || !normal.has_relative_path() ||
      normal.filename() == "..")
    return Fail(Sprintf("symlink %s -> %s: refusing to replace %s", link.c_str(), target.c_str(),
                        link.c_str()));
  fs::path dir = FolderOf(link);
  if (auto s = MkdirAll(dir); !s) return Wrap(Sprintf("mkdir %s", dir.c_str()), s.error());
  std::error_code ignored;
  fs::remove_all(link, ignored);  // removes a link itself, never what it points to
  if (auto s = platform::MakeSymlink(target, link); !s)
    return Wrap(Sprintf("symlink %s -> %s", link.c_str(), target.c_str()), s.error());
  return {};
}

bool SymlinkUnsupported(const Error& err) { return platform::SymlinkUnsupported(err); }

}  // namespace hivekit::fsx
