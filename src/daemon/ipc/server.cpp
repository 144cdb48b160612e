// The daemon's side: one task accepts, one task per connection answers.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/strings.hpp"
#include "daemon/ipc/ipc.hpp"

namespace hivekit::daemon::ipc {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shared by the Server, the accept thread and every connection thread, each holding a shared_ptr,
// so a detached thread can still release mu after the Server is gone. mu guards active and closed;
// Close sleeps on idle until active is 0.
struct Server::State {
  Handler* handler = nullptr;
  ServerOptions opts;
  Context daemon_ctx;  // connections answer within the daemon's context
  Context accept_ctx;  // ends on Close as well
  Context::Canceller stop_accepting;
  platform::LocalListener listener;
  bool listening = false;
  std::thread acceptor;

  std::mutex mu;
  std::condition_variable idle;
  int active = 0;
  bool closed = false;

  void Warn(const std::string& text) const {
    if (opts.Warn) opts.Warn(text);
  }
  // Access is decided by the peer's uid alone: root, the daemon's own user, or the target user if
  // one was given.
  bool Allowed(platform::Uid uid) const {
    return uid == 0 || uid == platform::EffectiveUid() ||
           (opts.TargetUid && uid == *opts.TargetUid);
  }
};

namespace {

using State = Server::State;

void WriteReply(platform::LocalStream& conn, const IPCResponse& reply) {
  auto line = EncodeResponse(reply);
  if (!line) return;
  // A client that stops reading must not hold this task for ever.
  conn.SetDeadline(platform::LocalStream::Clock::now() + kConnectionLimit);
  (void)conn.WriteAll(*line, Context::Background());
}

// Answers one request and returns. The peer's identity is settled before a byte is read, and a
// refused peer gets no reply, just a warning in the log.
void Serve(State& st, platform::LocalStream conn) {
  auto uid = st.opts.PeerUid(conn);
  if (!uid || !st.Allowed(*uid)) {
    st.Warn(uid ? Sprintf("IPC 拒绝了用户 uid=%u 的连接", static_cast<unsigned>(*uid))
                : "IPC 无法确认连接方身份: " + uid.error().message());
    return;
  }
  // Bounds the reading of the request; WriteReply sets a fresh limit, so a command that ran for 40
  // s still has its full time to send the answer.
  conn.SetDeadline(platform::LocalStream::Clock::now() + kConnectionLimit);
  auto line = conn.ReadLine(st.opts.MaxRequest, st.daemon_ctx);
  IPCResponse reply = NewResponse(st.opts.Id);
  if (!line) {
    // An overlong line is answered, as the client is still there to read it; a hang-up, a timeout
    // or a stopping daemon ends the connection silently.
    if (!line.error().As<platform::LineTooLong>()) return;
    reply.OK = false;
    reply.Error = Sprintf("request too large (over %zu bytes)", st.opts.MaxRequest);
    WriteReply(conn, reply);
    conn.Shutdown();
    return;
  }
  auto req = DecodeRequest(*line);
  if (!req) {
    reply.OK = false;
    reply.Error = kBadRequest;
    WriteReply(conn, reply);
    conn.Shutdown();
    return;
  }
  // A client that hangs up aborts the work done on its behalf.
  auto [conn_ctx, cancel] = st.daemon_ctx.WithCancel();
  // Runs beside Dispatch because that call occupies this thread. It borrows conn, conn_ctx and
  // cancel by reference, so it must be joined before they go out of scope.
  std::thread watcher([&conn, &conn_ctx, &cancel] {
    if (conn.WaitPeerClosed(conn_ctx)) cancel.Cancel();
  });
  Dispatch(conn_ctx, *st.handler, *req, reply);
  // The command is done, so the watcher can stop waiting. The reply is still sent, because
  // WriteReply uses a background context that this cancel does not touch.
  cancel.Cancel();
  WriteReply(conn, reply);
  conn.Shutdown();  // also wakes the watcher at once
  watcher.join();
}

void AcceptLoop(const std::shared_ptr<State>& st) {
  // Once no one accepts, connecting must fail at once rather than wait in the backlog.
  struct CloseAtEnd {
    State& st;
    ~CloseAtEnd() { st.listener.Close(); }
  } close_at_end{*st};
  for (;;) {
    auto next = st->listener.Accept(st->accept_ctx);
    if (!next) {
      if (platform::AcceptRetryable(next.error())) {
        // The pause keeps a lasting shortage from spinning the loop; true means the context ended
        // during it.
        if (st->accept_ctx.WaitFor(100ms)) return;
        continue;
      }
      st->Warn("IPC 接受连接失败: " + next.error().message());
      return;
    }
    if (!*next) return;  // closed
    {
      std::lock_guard lock(st->mu);
      // Counted here and not in the new thread: once Close has joined the acceptor, active already
      // includes each accepted connection, even one whose thread has yet to run.
      ++st->active;
    }
    std::thread([st, conn = std::move(**next)]() mutable {
      Serve(*st, std::move(conn));
      // The lock goes out of scope before the captured st does, so the mutex is still alive when
      // it is unlocked.
      std::lock_guard lock(st->mu);
      if (--st->active == 0) st->idle.notify_all();
    }).detach();
  }
}

}  // namespace

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { Close(); }

std::unique_ptr<Server> Server::Start(const Context& ctx, Handler& handler, ServerOptions options) {
  auto st = std::make_shared<State>();
  // Borrowed, not owned: the handler must outlive the server's Close, which waits for the commands
  // still running in it.
  st->handler = &handler;
  st->opts = std::move(options);
  if (!st->opts.PeerUid) st->opts.PeerUid = SystemPeerUid();
  st->daemon_ctx = ctx;
  // Close cancels just accept_ctx, so requests in progress finish under daemon_ctx; the end of ctx
  // stops both.
  std::tie(st->accept_ctx, st->stop_accepting) = ctx.WithCancel();
  std::unique_ptr<Server> server(new Server(st));

  Endpoint where;
  if (st->opts.Where) {
    where = *st->opts.Where;
  } else {
    auto e = DefaultEndpoint();
    if (!e) {
      st->Warn("IPC 管道名解析失败: " + e.error().message());
      return server;
    }
    where = *e;
  }
  // The lambda gives HK_TRY a Result to return into, so a folder error and a listen error arrive
  // at the same check below.
  auto listener = [&]() -> Result<platform::LocalListener> {
    HK_TRY(platform::EnsurePrivateDir(where.Dir));
    return platform::LocalListener::Listen(where.Path, 0600);
  }();
  if (!listener) {
    st->Warn("IPC 命名管道监听失败: " + listener.error().message());
    return server;
  }
  st->listener = std::move(*listener);
  st->listening = true;
  // Started last, when the listener and the flag are already in place for the thread and for
  // callers.
  st->acceptor = std::thread([st] { AcceptLoop(st); });
  return server;
}

bool Server::Listening() const { return state_->listening; }

fs::path Server::Path() const { return state_->listening ? state_->listener.path() : fs::path(); }

// Must not be called from within a Handler command: that connection is itself counted in active,
// so the wait at the end would never finish.
void Server::Close() {
  State& st = *state_;
  {
    std::lock_guard lock(st.mu);
    if (st.closed) return;
    st.closed = true;
  }
  st.stop_accepting.Cancel();
  // Joined before the listener is closed here and before active is examined, since the loop uses
  // the one and raises the other. After a failed start there is no thread to join and active is 0,
  // so Close returns without waiting.
  if (st.acceptor.joinable()) st.acceptor.join();
  st.listener.Close();
  std::unique_lock lock(st.mu);
  st.idle.wait(lock, [&] { return st.active == 0; });
}

}  // namespace hivekit::daemon::ipc
