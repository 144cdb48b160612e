#include "fsx/fsx.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "platform/file.hpp"
#include "platform/mapfile.hpp"
#include "platform/symlink.hpp"
#include "platform/syserror.hpp"

namespace hivekit::fsx {

namespace fs = std::filesystem;
using platform::PathError;
using platform::SysError;

namespace {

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
    auto info = platform::LstatPath(cur);
    if (!info || !info->IsSymlink()) return cur;
    std::error_code ec;
    fs::path target = fs::read_symlink(cur, ec);
    if (ec) return Fail(PathError("readlink", cur, ec));
    cur = target.is_absolute() ? target : cur.parent_path() / target;
  }
  return Fail(PathError("resolve link", p, ELOOP));
}

// Past this age a temporary is stale whoever made it: its process id may
// have been given to another process since, and no write lasts this long.
constexpr std::int64_t kTempStaleSeconds = 24 * 60 * 60;

// The process id in a temporary's name (after `prefix`), or 0 when there is none.
long TempOwner(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return 0;
  name.remove_prefix(prefix.size());
  long pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end == name.data() || end == name.data() + name.size() || *end != '-')
    return 0;
  return pid;
}

// True the first time it is asked about the folder in this process. Known by
// its name, not its inode: a folder removed and made again may get the same
// inode and still hold another run's leftovers.
bool FirstVisit(const fs::path& dir) {
  static std::mutex mu;
  static std::set<std::string> seen;
  std::lock_guard hold(mu);
  return seen.insert(dir.lexically_normal().string()).second;
}

// A temporary file that deletes itself unless it was renamed into place, so no
// failure leaves a temporary file behind.
class TempFile {
 public:
  static Result<TempFile> Create(const fs::path& dir) {
    for (int attempt = 0; attempt < 10000; ++attempt) {
      fs::path p = TempPath(dir);
      auto fd = platform::OpenFile(p,
                                   platform::kOpenReadWrite | platform::kOpenCreate |
                                       platform::kOpenExclusive | platform::kOpenNoFollow,
                                   0600);
      if (fd) return TempFile(std::move(*fd), std::move(p));
      if (int err = platform::ErrnoOf(fd.error()); err != EEXIST)
        return Fail(PathError("open", p, err));
    }
    return Fail(PathError("open", dir / (std::string(kTempPrefix) + "*"), EEXIST));
  }
  TempFile(TempFile&& o) noexcept
      : fd_(std::move(o.fd_)),
        path_(std::move(o.path_)),
        committed_(std::exchange(o.committed_, true)) {}
  ~TempFile() {
    if (!committed_) (void)platform::RemoveFile(path_);
  }

  platform::Fd& fd() { return fd_; }
  const fs::path& path() const { return path_; }
  void Commit() { committed_ = true; }

 private:
  TempFile(platform::Fd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  platform::Fd fd_;
  fs::path path_;
  bool committed_ = false;
};

Error NotCopyable(const fs::path& src) {
  return Error(
      Sprintf("copy %s: not a regular file, folder or link (a named pipe, socket or "
              "device), refusing to copy it",
              src.c_str()));
}

Error LinkError(const fs::path& target, const fs::path& link, const Error& cause) {
  return cause.Wrap(Sprintf("symlink %s %s", target.c_str(), link.c_str()));
}

// True when `inner` is `outer` or lies inside it (both canonical).
bool Within(const fs::path& inner, const fs::path& outer) {
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

}  // namespace

fs::path TempPath(const fs::path& dir) {
  static std::atomic<std::uint64_t> next{0};
  if (FirstVisit(dir)) RemoveStaleTemps(dir);
  return dir / Sprintf("%s%ld-%llu", kTempPrefix, platform::ProcessId(),
                       static_cast<unsigned long long>(++next));
}

Result<fs::path> MakeTempDir(const fs::path& dir) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    fs::path p = TempPath(dir);
    auto made = platform::MakeDir(p, 0700);
    if (made) return p;
    if (int err = platform::ErrnoOf(made.error()); err != EEXIST)
      return Fail(PathError("mkdir", p, err));
  }
  return Fail(PathError("mkdir", dir / (std::string(kTempPrefix) + "*"), EEXIST));
}

void RemoveStaleTemps(const fs::path& dir, std::string_view prefix, Ownerless ownerless) {
  const long self = platform::ProcessId();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::vector<fs::path> stale;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path p = it->path();
    const std::string name = p.filename().string();
    long owner = TempOwner(name, prefix);
    if (owner <= 0 && (ownerless == Ownerless::kKeep || !name.starts_with(prefix))) continue;
    auto info = platform::LstatPath(p);
    if (!info) continue;
    bool old = now - info->ModifiedSeconds > kTempStaleSeconds;
    // This process's own may be in use by another of its threads.
    bool orphaned = owner > 0 && owner != self && !platform::ProcessAlive(owner);
    if (old || orphaned) stale.push_back(p);
  }
  for (const fs::path& p : stale) {
    auto info = platform::LstatPath(p);
    if (!info) continue;
    if (info->IsDirectory()) {
      fs::remove_all(p, ec);  // links inside are removed, never followed
    } else {
      (void)platform::RemoveFile(p);
    }
  }
}

Status MkdirAll(const fs::path& dir, unsigned mode) {
  if (auto info = platform::StatPath(dir)) {
    if (info->IsDirectory()) return {};
    return Fail(SysError(ENOTDIR));
  }
  fs::path parent = dir.parent_path();
  // "a/b/" has parent "a/b": step past the empty last part.
  if (!dir.has_filename() && parent != dir) parent = parent.parent_path();
  if (!parent.empty() && parent != dir) HK_TRY(MkdirAll(parent, mode));
  if (auto made = platform::MakeDir(dir, mode); !made) {
    // Someone else may have made it meanwhile.
    if (auto info = platform::StatPath(dir); info && info->IsDirectory()) return {};
    return made;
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

  auto old = platform::StatPath(*dest);
  bool replacing = old && old->IsRegular();

  auto temp = TempFile::Create(dest_dir);
  if (!temp) return Wrap("create temp", temp.error());
  if (auto s = platform::WriteAll(temp->fd(), text); !s)
    return Wrap("write temp", PathError("write", temp->path(), platform::ErrnoOf(s.error())));
  // Replacing a file keeps the permission bits its owner gave it.
  if (replacing) (void)platform::SetMode(temp->fd(), old->Mode);
  if (auto s = temp->fd().Close(); !s)
    return Wrap("close temp", PathError("close", temp->path(), platform::ErrnoOf(s.error())));
  if (auto s = platform::Rename(temp->path(), *dest); !s)
    return Wrap("rename temp",
                s.error().Wrap(Sprintf("rename %s %s", temp->path().c_str(), dest->c_str())));
  temp->Commit();
  return {};
}

Status AtomicWritePrivate(const fs::path& path, std::string_view text) {
  fs::path dir = FolderOf(path);
  if (auto s = MkdirAll(dir, 0700); !s) return Wrap(Sprintf("mkdir %s", dir.c_str()), s.error());

  // The rename replaces whatever name is at `path`, a planted link included,
  // and never writes through it.
  auto temp = TempFile::Create(dir);
  if (!temp) return Wrap("create temp", temp.error());
  Status written = platform::SetMode(temp->fd(), 0600);
  if (written) written = platform::WriteAll(temp->fd(), text);
  if (written) written = platform::Sync(temp->fd());
  if (!written)
    return Wrap("write temp", PathError("write", temp->path(), platform::ErrnoOf(written.error())));
  if (auto s = temp->fd().Close(); !s)
    return Wrap("close temp", PathError("close", temp->path(), platform::ErrnoOf(s.error())));
  if (auto s = platform::Rename(temp->path(), path); !s)
    return Wrap("rename temp",
                s.error().Wrap(Sprintf("rename %s %s", temp->path().c_str(), path.c_str())));
  temp->Commit();
  return {};
}

Result<std::optional<std::string>> ReadPrivateFileIfExists(const fs::path& path) {
  auto in = platform::OpenFileToRead(path, platform::kOpenNoFollow);
  if (!in) {
    int err = platform::ErrnoOf(in.error());
    if (err == ENOENT) return std::nullopt;
    if (err == ELOOP)
      return Fail(
          Sprintf("open %s: a symbolic link, not followed for a private file", path.c_str()));
    return Wrap("open " + path.string(), in.error());
  }
  auto text = platform::ReadToEnd(*in);
  if (!text) return Fail(PathError("read", path, platform::ErrnoOf(text.error())));
  return std::optional<std::string>(std::move(*text));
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

Result<std::string> ReadFile(const fs::path& path) { return platform::ReadWholeFile(path); }

Result<std::string> ReadNamedFile(const fs::path& path) {
  HK_TRY_ASSIGN(auto in, platform::OpenFile(path, platform::kOpenRead));
  return platform::ReadToEnd(in);
}

Result<std::optional<std::string>> ReadFileIfExists(const fs::path& path) {
  auto in = platform::OpenFileToRead(path);
  if (!in) {
    if (platform::ErrnoOf(in.error()) == ENOENT) return std::nullopt;
    return Wrap("open " + path.string(), in.error());
  }
  auto text = platform::ReadToEnd(*in);
  if (!text) return Fail(PathError("read", path, platform::ErrnoOf(text.error())));
  return std::optional<std::string>(std::move(*text));
}

Status CopyFile(const fs::path& src, const fs::path& dst) {
  // Opening a named pipe without a writer would wait forever: never wait, and
  // look at what was opened before reading from it.
  auto in = platform::OpenFile(src, platform::kOpenRead | platform::kOpenNonBlock);
  if (!in) return Wrap(Sprintf("open %s", src.c_str()), in.error());
  auto st = platform::StatFile(*in);
  if (!st) return Fail(PathError("stat", src, platform::ErrnoOf(st.error())));
  if (!st->IsRegular()) return Fail(NotCopyable(src));

  // Copying a file onto itself would truncate it to nothing before reading it.
  if (auto existing = platform::StatPath(dst); existing && existing->SameFileAs(*st)) return {};

  auto out = platform::OpenFile(
      dst, platform::kOpenWrite | platform::kOpenCreate | platform::kOpenTruncate, st->Mode);
  if (!out) return Wrap(Sprintf("create %s", dst.c_str()), out.error());

  std::vector<char> buf(128 * 1024);
  for (;;) {
    auto n = platform::ReadSome(*in, buf.data(), buf.size());
    if (!n) return Wrap(Sprintf("copy %s", dst.c_str()), n.error());
    if (*n == 0) break;
    if (auto s = platform::WriteAll(*out, std::string_view(buf.data(), *n)); !s)
      return Wrap(Sprintf("copy %s", dst.c_str()), s.error());
  }
  if (auto s = out->Close(); !s) return Fail(PathError("close", dst, platform::ErrnoOf(s.error())));
  return {};
}

Status CopyDir(const fs::path& src, const fs::path& dst, const platform::LinkMaker& links,
               std::span<const std::string_view> skip) {
  auto st = platform::StatPath(src);
  if (!st) return Fail(PathError("stat", src, platform::ErrnoOf(st.error())));
  if (auto s = MkdirAll(dst, st->Mode); !s)
    return Wrap(Sprintf("mkdir %s", dst.c_str()), s.error());

  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (std::find(skip.begin(), skip.end(), name) == skip.end()) names.push_back(std::move(name));
  }
  if (ec) return Fail(PathError("open", src, ec));
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    fs::path from = src / name;
    fs::path to = dst / name;
    auto entry = platform::LstatPath(from);
    if (!entry) return Fail(PathError("lstat", from, platform::ErrnoOf(entry.error())));

    if (entry->IsDirectory()) {
      HK_TRY(CopyDir(from, to, links, skip));
    } else if (!entry->IsRegular() && !entry->IsSymlink()) {
      return Fail(NotCopyable(from));
    } else if (entry->IsSymlink()) {
      fs::path text = fs::read_symlink(from, ec);
      if (ec) return Fail(PathError("readlink", from, ec));
      auto made = links.MakeSymlink(text, to);
      if (made) continue;
      Error link_err = LinkError(text, to, made.error());
      // Only a system that cannot make links gets a copy instead; any other failure
      // (say, something already at `to`) is reported, never copied through.
      if (!platform::SymlinkUnsupported(made.error())) return Fail(link_err);
      fs::path real = fs::canonical(from, ec);
      if (ec) return Fail(link_err);
      auto target = platform::StatPath(real);
      if (!target) return Fail(link_err);
      if (target->IsDirectory()) {
        // A link to the folder being copied (or above it) would copy forever.
        fs::path here = fs::canonical(src, ec);
        if (ec || Within(here, real)) return Fail(link_err);
        HK_TRY(CopyDir(real, to, links, skip));
      } else if (auto s = CopyFile(real, to); !s) {
        return s;
      }
    } else if (auto s = CopyFile(from, to); !s) {
      return s;
    }
  }
  return {};
}

bool SameTree(const fs::path& a, const fs::path& b) {
  auto names = [](const fs::path& dir) -> std::optional<std::vector<std::string>> {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    if (ec) return std::nullopt;
    std::sort(out.begin(), out.end());
    return out;
  };
  auto left = names(a);
  auto right = names(b);
  if (!left || !right || *left != *right) return false;
  for (const std::string& name : *left) {
    auto x = platform::LstatPath(a / name);
    auto y = platform::LstatPath(b / name);
    if (!x || !y) return false;
    if (x->IsDirectory() != y->IsDirectory() || x->IsSymlink() != y->IsSymlink() ||
        x->IsRegular() != y->IsRegular())
      return false;
    if (x->IsDirectory()) {
      if (!SameTree(a / name, b / name)) return false;
    } else if (x->IsSymlink()) {
      std::error_code ec1, ec2;
      if (fs::read_symlink(a / name, ec1) != fs::read_symlink(b / name, ec2) || ec1 || ec2)
        return false;
    } else if (!x->IsRegular() || x->Size != y->Size) {
      return false;
    } else {
      auto p = ReadFile(a / name);
      auto q = ReadFile(b / name);
      if (!p || !q || *p != *q) return false;
    }
  }
  return true;
}

Status CreateSymlink(const fs::path& target, const fs::path& link,
                     const platform::LinkMaker& links) {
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
  if (auto s = links.MakeSymlink(target, link); !s)
    return Wrap(Sprintf("symlink %s -> %s", link.c_str(), target.c_str()), s.error());
  return {};
}

bool SymlinkUnsupported(const Error& err) { return platform::SymlinkUnsupported(err); }

}  // namespace hivekit::fsx
