/*
 * Runs HTTP/1.1 connections as coroutines on one event loop and hands routes to a thread pool.
 * Listen binds the socket, queues the accept loop and only then starts the thread. Each accepted
 * connection reads a request, passes it to `begin`, may wait, may run a route on a worker, and
 * then writes a body, a file or an event stream. Connection state, the set of live connections and
 * the stopping flag belong to the network thread, so other threads reach them by posting to the
 * loop. Stop posts the closing of sockets and timers, then joins the loop and the pool in that
 * order.
 */
#include "registry-server/network.hpp"

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "base/strings.hpp"
#include "registry-server/events.hpp"
#include "registry-server/util.hpp"

namespace hivekit::registryserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

// Makes an awaited operation return its error code as a value instead of throwing, so timeouts and
// hang-ups are handled as ordinary results.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A kept-alive connection waits this long for its next request.
constexpr std::chrono::seconds kIdle{30};
// The longest one request may take to arrive, or one write to drain.
constexpr std::chrono::seconds kTransfer{30};
// A comment line this often keeps proxies from closing a quiet stream.
constexpr std::chrono::seconds kQuiet{15};
// A longer request head makes the header read fail, and the connection ends without a reply.
constexpr size_t kHeaderLimit = 64 * 1024;
// How long Stop lets the loop run dry by itself before forcing it to end.
constexpr std::chrono::seconds kStopGrace{10};

// Held by shared pointer: the serving coroutine, the live set and a stream's hang-up reader each
// keep it, so it outlasts whichever of them finishes first. It has no lock and is used on the
// network thread only.
struct Connection {
  explicit Connection(tcp::socket socket)
      : stream(std::move(socket)), timer(stream.get_executor()) {}
  beast::tcp_stream stream;
  asio::steady_timer timer;  // every wait of this connection, so Stop can cancel it
  bool peer_gone = false;
};

Request ToRequest(bhttp::request<bhttp::string_body>& msg) {
  Request r;
  r.Method = std::string(msg.method_string());
  r.Target = std::string(msg.target());
  std::string_view target = r.Target;
  size_t mark = target.find('?');
  // "/a%20b?x=1" has its mark at 6, giving the path "/a b" and the query "x=1". Without a mark,
  // substr takes the whole target. A plus stays a plus in the path.
  r.Path = UrlDecode(target.substr(0, mark), /*plus_is_blank=*/false);
  for (const auto& field : msg) {
    r.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  r.Body = std::move(msg.body());
  // The query goes in before the form, so that a key present in both keeps the query's value.
  if (mark != std::string_view::npos) AddQueryPairs(target.substr(mark + 1), &r.Params);
  // Compares the beginning only, since the type may carry parameters such as "; charset=utf-8".
  if (StartsWith(ToLowerAscii(r.Header("Content-Type")), "application/x-www-form-urlencoded")) {
    AddQueryPairs(r.Body, &r.Params);
  }
  return r;
}

// `framing` is the complete length or encoding line, with its line break. Status 413 with
// "Content-Length: 0\r\n" and no keep-alive gives "HTTP/1.1 413 Payload Too Large", that length,
// "Connection: close" and the blank line that ends the head.
std::string Head(const Response& res, bool keep_alive, std::string_view framing) {
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(res.Status)));
  std::string head = "HTTP/1.1 " + std::to_string(res.Status) + " " + std::string(reason) + "\r\n";
  for (const auto& [name, value] : res.Headers) {
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (!res.ContentType.empty()) head += "Content-Type: " + res.ContentType + "\r\n";
  head += framing;
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// The size is in hexadecimal and counts the text without the line break behind it: ": ping\n\n"
// has 8 bytes and becomes "8\r\n: ping\n\n\r\n". Empty text must not be passed, because a chunk of
// size 0 ends the body.
std::string Chunk(std::string_view text) {
  char size[24];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", text.size());
  std::string out(size, static_cast<size_t>(n));
  out.append(text);
  out += "\r\n";
  return out;
}

// `io` is declared before `acceptor`, which is built from it. Listen fills in `begin`, `max_body`
// and `port` before the thread starts, so they are read without a lock.
class Engine final : public HttpServer::Impl {
 public:
  explicit Engine(size_t workers) : pool(workers) {}

  int Port() const override { return port; }
  void Stop() override;

  asio::io_context io;
  asio::thread_pool pool;
  tcp::acceptor acceptor{io};
  Begin begin;
  size_t max_body = 0;
  int port = 0;
  std::thread thread;
  std::promise<void> loop_done;
  bool stopped = false;  // the caller's side

  // The network thread's own state.
  std::set<std::shared_ptr<Connection>> live;
  bool stopping = false;

  template <class F>
  awaitable<void> OnWorker(F work) {
    // The caller is suspended until `work` returns, so `work` may hold references to the caller's
    // locals. The coroutine then resumes on the network thread, and an exception from `work` is
    // rethrown there.
    co_await asio::co_spawn(
        pool,
        [&work]() -> awaitable<void> {
          work();
          co_return;
        },
        asio::use_awaitable);
  }

  // Waits `d` on the connection's timer; false when cut short by Stop.
  awaitable<bool> Wait(Connection& c, std::chrono::milliseconds d) {
    c.timer.expires_after(d);
    auto [ec] = co_await c.timer.async_wait(kTuple);
    // A timer that had already fired when CloseAll cancelled it reports no error, so the flag is
    // checked as well.
    co_return !ec && !stopping;
  }

  template <class Buffers>
  awaitable<bool> Send(Connection& c, const Buffers& buffers) {
    // The deadline is set anew for each write, so a long download may take longer in total as long
    // as each piece drains in time.
    c.stream.expires_after(kTransfer);
    auto [ec, n] = co_await asio::async_write(c.stream, buffers, kTuple);
    co_return !ec;
  }
  awaitable<bool> SendText(Connection& c, std::string_view text) {
    co_return co_await Send(c, asio::buffer(text.data(), text.size()));
  }

  awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      // Tested before `ec`, because closing the acceptor also shows up as an error, and retrying
      // would keep the loop from ending.
      if (stopping) break;
      if (ec) {
        // Out of descriptors, most likely: give connections time to close.
        asio::steady_timer pause(io, std::chrono::milliseconds(50));
        co_await pause.async_wait(kTuple);
        continue;
      }
      // Sends small writes such as single events at once instead of letting the kernel gather
      // them. A failure costs only latency.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto c = std::make_shared<Connection>(std::move(socket));
      // Entered before the coroutine is started, so that CloseAll finds the connection even if it
      // has not run yet.
      live.insert(c);
      asio::co_spawn(io, Serve(c), asio::detached);
    }
  }

  awaitable<void> Serve(std::shared_ptr<Connection> c) {
    try {
      co_await ServeRequests(c);
    } catch (const std::exception&) {
      // A route that threw past its guard, or memory ran out: only this
      // connection ends.
    }
    // Reached after a normal end and after an exception alike. Erasing from `live` comes last and
    // lets the loop run out of work once Stop has closed the connections.
    boost::system::error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    c->stream.close();
    c->timer.cancel();
    live.erase(c);
  }

  awaitable<void> ServeRequests(const std::shared_ptr<Connection>& c) {
    // Lives outside the loop because a read may take in the start of the next request; those bytes
    // must still be there for the next round. The parser, by contrast, serves one message.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(max_body);
      c->stream.expires_after(kIdle);
      auto [head_error, head_size] =
          co_await bhttp::async_read_header(c->stream, buffer, parser, kTuple);
      if (head_error || stopping) co_return;
      // Such a client holds its body back until it sees this interim reply.
      if (ToLowerAscii(std::string(parser.get()[bhttp::field::expect])) == "100-continue") {
        bool sent = co_await SendText(*c, "HTTP/1.1 100 Continue\r\n\r\n");
        if (!sent) co_return;
      }
      c->stream.expires_after(kTransfer);
      auto [ec, n] = co_await bhttp::async_read(c->stream, buffer, parser, kTuple);
      if (ec == bhttp::error::body_limit) {
        Response too_large;
        too_large.Status = 413;
        co_await SendText(*c, Head(too_large, false, "Content-Length: 0\r\n"));
        co_return;
      }
      if (ec || stopping) co_return;
      bool keep_alive = parser.get().keep_alive();
      Request req = ToRequest(parser.get());
      Response res;
      Next next = begin(req, res);
      if (next.Delay.count() > 0) {
        bool waited = co_await Wait(*c, next.Delay);
        if (!waited) co_return;
      }
      // The worker uses `req` and `res` in this coroutine's frame while the coroutine is
      // suspended, so the two threads do not touch them at the same time.
      if (next.Run != nullptr) co_await OnWorker([&] { (*next.Run)(req, res); });
      if (stopping) co_return;
      if (res.Stream) {
        co_await WriteStream(c, res);
        co_return;
      }
      bool written = co_await Write(*c, res, keep_alive);
      if (!written || !keep_alive) co_return;
    }
  }

  awaitable<bool> Write(Connection& c, Response& res, bool keep_alive) {
    if (!res.File) {
      std::string head =
          Head(res, keep_alive, "Content-Length: " + std::to_string(res.Body.size()) + "\r\n");
      // Head and body go out in one gathered write, without copying the body behind the head.
      std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(res.Body)};
      co_return co_await Send(c, parts);
    }
    FileBody& file = *res.File;
    bool open = co_await SendText(
        c, Head(res, keep_alive, "Content-Length: " + std::to_string(file.Size) + "\r\n"));
    if (!open) co_return false;
    std::vector<char> piece;
    // Counts down from the announced size, so a file that has grown is still cut at its
    // Content-Length. With 600 KiB and pieces of 256 KiB, the rounds send 256, 256 and 88. Piece
    // must be above zero, or the first read yields nothing and the reply ends.
    for (uint64_t left = file.Size; left > 0;) {
      if (file.Pause.count() > 0) {
        bool waited = co_await Wait(c, file.Pause);
        if (!waited) co_return false;
      }
      piece.resize(static_cast<size_t>(std::min<uint64_t>(left, file.Piece)));
      size_t got = 0;
      co_await OnWorker([&] {
        file.In->read(piece.data(), static_cast<std::streamsize>(piece.size()));
        got = static_cast<size_t>(file.In->gcount());
      });
      // A file that shrank: the reply ends short, and the connection with it.
      if (got == 0) co_return false;
      bool sent = co_await Send(c, asio::buffer(piece.data(), got));
      if (!sent) co_return false;
      left -= got;
    }
    co_return true;
  }

  // Writes the stream until it is closed, cut, or its reader goes away; the
  // connection always ends with it.
  awaitable<void> WriteStream(const std::shared_ptr<Connection>& c, Response& res) {
    StreamBody& stream = *res.Stream;
    std::weak_ptr<Connection> weak = c;
    // The waker may be called from another thread, so it only posts to the loop. A wake-up is not
    // lost: between an empty Take and the timer wait the coroutine does not suspend, so the posted
    // cancel runs once the wait is pending. The weak pointer keeps a subscriber from holding a
    // dead connection.
    stream.Source->SetWaker([weak, executor = io.get_executor()] {
      asio::post(executor, [weak] {
        if (auto conn = weak.lock()) conn->timer.cancel();
      });
    });
    // The reader sends nothing more; a read ends only when it hangs up.
    asio::co_spawn(
        io,
        [c]() -> awaitable<void> {
          char sink[256];
          for (;;) {
            auto [ec, n] = co_await c->stream.socket().async_read_some(asio::buffer(sink), kTuple);
            if (ec) break;
          }
          c->peer_gone = true;
          c->timer.cancel();
        },
        asio::detached);

    bool open = co_await SendText(*c, Head(res, true, "Transfer-Encoding: chunked\r\n"));
    int sent = 0;
    // Counts events, not comment chunks. With CutAfter 2, a batch of event, comment, event, event
    // sends the first three and cuts at the fourth; with 0 the stream is cut before its first
    // event.
    auto cut_now = [&] { return stream.CutAfter && sent >= *stream.CutAfter; };
    while (open && !stopping && !c->peer_gone) {
      std::string out;
      bool closed = false, abrupt = false, cut = cut_now();
      if (!cut) {
        for (auto& chunk : stream.Source->Take(&closed, &abrupt)) {
          if (chunk.IsEvent && cut_now()) {
            cut = true;
            break;
          }
          out += Chunk(chunk.Text);
          if (chunk.IsEvent) ++sent;
        }
      }
      if (cut) {
        // The connection ends without the closing chunk.
        if (!stream.Partial.empty()) out += Chunk(stream.Partial);
        co_await SendText(*c, out);
        break;
      }
      if (closed) {
        // The zero chunk tells the reader that the stream ended in order. An abrupt close leaves
        // it out, so the reader sees a body broken off.
        if (!abrupt) out += "0\r\n\r\n";
        co_await SendText(*c, out);
        break;
      }
      if (!out.empty()) {
        open = co_await SendText(*c, out);
        // Goes back to Take before sleeping, since chunks may have arrived during the write.
        continue;
      }
      c->stream.expires_never();
      c->timer.expires_after(kQuiet);
      auto [ec] = co_await c->timer.async_wait(kTuple);
      // No error means that the quiet time ran out. A cancelled wait means news, a hang-up or
      // Stop, and the loop looks at these again from the top.
      if (!ec) open = co_await SendText(*c, Chunk(": ping\n\n"));
    }
    // Detached before OnEnd, so the subscriber no longer wakes a connection that is finishing.
    stream.Source->SetWaker(nullptr);
    if (stream.OnEnd) stream.OnEnd();
  }

  void CloseAll() {
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    // Closing only queues the aborted operations' completions. The coroutines that erase from
    // `live` run later, so the set does not change under this loop.
    for (const auto& c : live) {
      c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      c->stream.close();
      c->timer.cancel();
    }
  }
};

void Engine::Stop() {
  if (stopped) return;
  stopped = true;
  // Posted because `live` and the sockets belong to the network thread. Stop itself must be called
  // from another thread, since it joins that one.
  asio::post(io, [this] { CloseAll(); });
  // Every connection ends once its socket and timer are closed, and the loop
  // with them; a route still running on a worker is waited for.
  if (loop_done.get_future().wait_for(kStopGrace) != std::future_status::ready) io.stop();
  thread.join();
  // A route still running may be using its connection's request and reply, so the pool has to
  // finish before the Engine can be destroyed.
  pool.join();
}

}  // namespace

HttpServer::Impl::~Impl() = default;

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const ListenSettings& settings,
                                                       Begin begin) {
  auto impl = std::make_unique<Engine>(settings.Workers);
  impl->begin = std::move(begin);
  impl->max_body = settings.MaxBody;
  auto cannot = [&](const boost::system::error_code& ec) {
    return Fail("cannot listen on " + settings.Host + ":" + std::to_string(settings.Port) + ": " +
                ec.message());
  };
  boost::system::error_code ec;
  tcp::resolver resolver(impl->io);
  auto found = resolver.resolve(settings.Host, std::to_string(settings.Port),
                                tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) return cannot(ec);
  tcp::endpoint endpoint = found.begin()->endpoint();
  auto& acceptor = impl->acceptor;
  // Each step runs only if those before it succeeded, so `ec` keeps the first failure for the
  // message.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(settings.Backlog, ec);
  if (ec) return cannot(ec);
  // Read back from the socket, since a requested port of 0 lets the system choose one.
  impl->port = acceptor.local_endpoint().port();

  // Queued before the thread starts: run() returns at once when the loop has no work.
  asio::co_spawn(impl->io, impl->Accept(), asio::detached);
  // The raw pointer stays good when `impl` is moved into the server, as the Engine itself does not
  // move, and the server's destructor joins this thread before freeing it.
  impl->thread = std::thread([raw = impl.get()] {
    raw->io.run();
    raw->loop_done.set_value();
  });
  std::unique_ptr<HttpServer> server(new HttpServer());
  server->impl_ = std::move(impl);
  return server;
}

HttpServer::~HttpServer() { Stop(); }

int HttpServer::Port() const { return impl_->Port(); }

void HttpServer::Stop() {
  if (impl_) impl_->Stop();
}

}  // namespace hivekit::registryserver
