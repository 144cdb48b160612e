// A minimal cpp-httplib server for tests: 127.0.0.1, an ephemeral port, served
// on its own thread for the life of the object. Handlers are registered by the
// setup function before the server starts. Link with the cpp-httplib library
// (pkg-config cpp-httplib) and its compile definitions.
//
//   LocalHttpServer srv([](httplib::Server& s) {
//     s.Get("/healthy", [](const auto&, auto& res) { res.set_content("ok", "text/plain"); });
//   });
//   auto client = httpx::New(srv.URL(), "");
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace hivekit::testsupport {

class LocalHttpServer {
 public:
  explicit LocalHttpServer(const std::function<void(httplib::Server&)>& setup) {
    // One request per connection: an idle kept-alive connection would hold up
    // stop() for the server's whole keep-alive wait.
    server_.set_keep_alive_max_count(1);
    setup(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      ADD_FAILURE() << "cannot bind a test server on 127.0.0.1";
      return;
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LocalHttpServer() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  int Port() const { return port_; }
  // "http://<host>:<port>"; "localhost" names the same server under another host.
  std::string URL(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_);
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

// A latch a handler waits on, so a test decides when a reply may go on. Open it
// before the server goes away, or handlers wait out their limit.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True when opened within `limit`.
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace hivekit::testsupport
