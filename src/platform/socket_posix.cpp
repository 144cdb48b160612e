#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "base/strings.hpp"
#include "platform/socket.hpp"
#include "platform/syserror.hpp"
#include "platform/wait_posix.hpp"

namespace hivekit::platform {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using internal::WaitReady;

namespace {

// Between retries when the listener's backlog is full.
constexpr auto kBusyRetry = 50ms;

Result<sockaddr_un> AddressOf(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The address starts zeroed and the limit leaves one byte over, so the copied path stays
  // zero-terminated: on Linux 107 of 108 bytes.
  if (text.empty() || text.size() > MaxSocketPathLength())
    return Fail(Sprintf("socket path too long (%zu bytes, at most %zu): %s", text.size(),
                        MaxSocketPathLength(), text.c_str()));
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

Result<Fd> NewSocket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(SysError(errno));
  return Fd(fd);
}

// Something answers at `addr`: used to tell a live listener from a leftover file.
bool Answers(const sockaddr_un& addr) {
  auto s = NewSocket();
  if (!s) return false;
  int rc = ::connect(s->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // A full backlog (EAGAIN) still proves that someone listens; a leftover file refuses the
  // connection instead.
  return rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
}

Error Insecure(const fs::path& dir, const std::string& why) {
  return Error("insecure folder " + dir.string() + ": " + why);
}

}  // namespace

Uid EffectiveUid() { return ::geteuid(); }

std::size_t MaxSocketPathLength() { return sizeof(sockaddr_un::sun_path) - 1; }

Status EnsurePrivateDir(const fs::path& dir) {
  if (dir.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return Fail(PathError("mkdir", dir.parent_path(), ec));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(PathError("mkdir", dir, errno));
  // Opened without following a link, so the checks and the mode change below
  // apply to one and the same folder.
  int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return Fail(Insecure(dir, "not a real folder"));
    return Fail(PathError("open", dir, errno));
  }
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", dir, errno));
  // A folder of someone else's (one planted in the shared temporary folder)
  // is refused, root's daemon included: its mode is its owner's to set.
  if (st.st_uid != EffectiveUid())
    return Fail(Insecure(dir, Sprintf("owned by uid %u", static_cast<unsigned>(st.st_uid))));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
    return Fail(PathError("chmod", dir, errno));
  return {};
}

Status CheckPrivateDir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(PathError("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Insecure(dir, "not a real folder"));
  // Unlike in EnsurePrivateDir, a root-owned folder passes for any user, while root gets no
  // exemption for other people's folders.
  if (st.st_uid != EffectiveUid() && st.st_uid != 0)
    return Fail(Insecure(dir, Sprintf("owned by uid %u", static_cast<unsigned>(st.st_uid))));
  if ((st.st_mode & 077) != 0) return Fail(Insecure(dir, "open to other users"));
  return {};
}

Result<LocalStream> LocalStream::Connect(const fs::path& path, const Context& ctx) {
  HK_TRY_ASSIGN(sockaddr_un addr, AddressOf(path));
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    auto s = NewSocket();
    if (!s) return Fail(s.error().Wrap("dial unix " + path.string()));
    if (::connect(s->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
      return LocalStream(std::move(*s));
    int err = errno;
    if (err == EINPROGRESS) {
      HK_TRY(WaitReady(s->get(), POLLOUT, ctx, std::nullopt));
      // Writable only means that the attempt is over. SO_ERROR is 0 when it succeeded, else the
      // errno, which is then judged like an immediate failure.
      int so = 0;
      socklen_t len = sizeof so;
      if (::getsockopt(s->get(), SOL_SOCKET, SO_ERROR, &so, &len) != 0) so = errno;
      if (so == 0) return LocalStream(std::move(*s));
      err = so;
    }
    // A full backlog: the server is alive but busy, so try again shortly.
    if (err != EAGAIN) return Fail(PathError("dial unix", path, err));
    ctx.WaitFor(kBusyRetry);
  }
}

Result<Uid> LocalStream::PeerUid() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return Fail(SysError(errno).Wrap("peer credentials"));
  return static_cast<Uid>(cred.uid);
}

Result<std::string> LocalStream::ReadLine(std::size_t cap, const Context& ctx) {
  std::string line;
  char buf[4096];
  for (;;) {
    if (auto ready = WaitReady(fd_.get(), POLLIN, ctx, deadline_); !ready) {
      if (!line.empty()) return line;
      return Fail(ready.error());
    }
    // Never read past the cap plus one byte: enough to know the line is too long.
    std::size_t want = std::min(sizeof buf, cap + 1 - line.size());
    // With a cap of 10 and 4 bytes held, at most 7 are asked for. `line` is never longer than
    // `cap` at this point, so the subtraction cannot wrap.
    ssize_t n = ::recv(fd_.get(), buf, want, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      if (!line.empty()) return line;
      return Fail(SysError(errno));
    }
    if (n == 0) {
      if (!line.empty()) return line;
      return Fail("EOF");
    }
    std::string_view got(buf, static_cast<std::size_t>(n));
    if (auto lf = got.find('\n'); lf != std::string_view::npos) {
      line.append(got.substr(0, lf + 1));
      // The line feed counts towards the cap: with a cap of 5, "hello" and its line feed make 6
      // bytes and fail.
      if (line.size() > cap) break;
      return line;
    }
    line.append(got);
    if (line.size() > cap) break;
  }
  return Fail(Error(Sprintf("line longer than %zu bytes", cap), LineTooLong{}));
}

Status LocalStream::WriteAll(std::string_view data, const Context& ctx) {
  while (!data.empty()) {
    // Sends first and waits only when the socket buffer is full, so `ctx` and the deadline are not
    // consulted while data fits. After a failure the peer may already have part of it.
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(SysError(errno));
    HK_TRY(WaitReady(fd_.get(), POLLOUT, ctx, deadline_));
  }
  return {};
}

bool LocalStream::WaitPeerClosed(const Context& stop) {
  for (;;) {
    if (!WaitReady(fd_.get(), POLLIN, stop, std::nullopt)) return false;
    char byte;
    // Data must be taken off the socket, or poll would keep reporting it and the end of stream
    // behind it would never be seen. A ReadLine running meanwhile could lose bytes to this loop.
    ssize_t n = ::recv(fd_.get(), &byte, 1, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
  }
}

void LocalStream::Shutdown() {
  // Closing here instead would free the descriptor number for reuse while another thread may still
  // be polling it.
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

void LocalStream::CloseWrite() {
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_WR);
}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
  if (this != &other) {
    // Has to come before the members are overwritten, because it finds the old socket file by the
    // old path, device and inode.
    Close();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    dev_ = std::exchange(other.dev_, 0);
    ino_ = std::exchange(other.ino_, 0);
  }
  return *this;
}

Result<LocalListener> LocalListener::Listen(const fs::path& path, unsigned mode) {
  HK_TRY_ASSIGN(sockaddr_un addr, AddressOf(path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || Answers(addr)) return Fail(PathError("listen", path, EADDRINUSE));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return Fail(PathError("listen", path, errno));
  }
  auto s = NewSocket();
  if (!s) return Fail(s.error().Wrap("listen " + path.string()));
  if (::bind(s->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return Fail(PathError("listen", path, errno));
  LocalListener l;
  l.fd_ = std::move(*s);
  // The identity is read through the path, since fstat on the descriptor would describe the socket
  // and not the file that bind created.
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("listen", path, errno));
  l.path_ = path;
  l.dev_ = st.st_dev;
  l.ino_ = st.st_ino;
  // The folder already keeps others out; the mode is the second wall.
  if (::chmod(path.c_str(), mode) != 0) return Fail(PathError("chmod", path, errno));
  // Listening starts last: until then connections are refused, so no client gets in before the
  // mode is set.
  if (::listen(l.fd_.get(), 64) != 0) return Fail(PathError("listen", path, errno));
  return l;
}

Result<std::optional<LocalStream>> LocalListener::Accept(const Context& ctx) {
  for (;;) {
    if (auto ready = WaitReady(fd_.get(), POLLIN, ctx, std::nullopt); !ready) {
      if (ctx.Done()) return std::optional<LocalStream>();
      return Fail(ready.error());
    }
    // On Linux an accepted socket does not inherit these flags from the listener, and the read and
    // write loops rely on EAGAIN instead of blocking.
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return std::optional<LocalStream>(LocalStream(Fd(fd)));
    // A connection that went away before we took it, or a spurious wake-up.
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    return Fail(SysError(errno));
  }
}

void LocalListener::Close() {
  if (!fd_.valid()) return;
  (void)fd_.Close();
  struct stat st {};
  // A later listener may have replaced the file; only our own is removed.
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
      st.st_ino == ino_)
    ::unlink(path_.c_str());
}

bool AcceptRetryable(const Error& err) {
  // With EMFILE or ENFILE the connection stays in the backlog and the listener is ready again at
  // once, so a caller that retries without a pause would spin.
  int e = ErrnoOf(err);
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

}  // namespace hivekit::platform
