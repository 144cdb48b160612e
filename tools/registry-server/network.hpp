// The registry server's HTTP/1.1 side: one network thread runs an event loop
// (Asio, with Boost.Beast reading requests) that accepts, reads and writes
// every connection, kept-alive ones and open event streams included; routes run
// on a pool of worker threads, since they block on files and storage. Waits
// (slow replies, trickled downloads, quiet streams) are timers, not threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "registry-server/http.hpp"

namespace hivekit::registryserver {

struct ListenSettings {
  std::string Host;
  int Port = 0;  // 0: an ephemeral port
  // Connections the kernel queues before they are accepted: a fleet's daemons
  // reconnect together after a restart (capped by net.core.somaxconn).
  int Backlog = 4096;
  size_t Workers = 8;
  size_t MaxBody = 64 * 1024 * 1024;  // larger requests get 413
};

class HttpServer {
 public:
  // Binds, then starts the network thread and the workers; every request goes
  // through `begin` on the network thread first.
  [[nodiscard]] static Result<std::unique_ptr<HttpServer>> Listen(const ListenSettings& settings,
                                                                  Begin begin);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int Port() const;
  // Closes the listener and every connection, lets running routes finish and
  // joins the threads. Idempotent.
  void Stop();

  // The event loop behind it.
  class Impl {
   public:
    virtual ~Impl();
    virtual int Port() const = 0;
    virtual void Stop() = 0;
  };

 private:
  HttpServer() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hivekit::registryserver
