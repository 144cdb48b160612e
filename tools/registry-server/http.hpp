// One HTTP exchange as the registry server's routes see it: the request as
// read off the connection, and the reply a route builds, which the network
// thread then writes: a whole body, a file sent piece by piece, or an event
// stream that stays open. Also the table of routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hivekit::registryserver {

class Subscriber;

struct Request {
  std::string Method;                                        // "GET", "POST", ...
  std::string Target;                                        // the path and query as sent
  std::string Path;                                          // the target's path, percent-decoded
  std::vector<std::pair<std::string, std::string>> Headers;  // in order, names as sent
  std::string Body;
  // The query's values, then those of a form body; the first value of a key wins.
  std::map<std::string, std::string> Params;
  std::string Rest;  // what follows the prefix of a prefix route ("/storage/*")

  // The first value of the header (names compare without case), or empty.
  std::string Header(std::string_view name) const;
  // Every value of the header, in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The query or form value, or empty.
  std::string Param(const std::string& key) const;
};

// A file sent as the reply body. Pieces are read on a worker thread.
struct FileBody {
  std::shared_ptr<std::istream> In;
  uint64_t Size = 0;
  size_t Piece = 256 * 1024;           // the most bytes read and sent at a time
  std::chrono::milliseconds Pause{0};  // waited before each piece
};

// An event stream: the subscriber's chunks as they come (a comment line after a
// quiet spell) until the subscriber is closed, or until a test's drop fault
// cuts the connection after `CutAfter` events, sending `Partial` first.
struct StreamBody {
  std::shared_ptr<Subscriber> Source;
  std::function<void()> OnEnd;  // runs on the network thread once the stream is over
  std::optional<int> CutAfter;
  std::string Partial;
};

struct Response {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;  // besides type and length
  std::string ContentType;
  std::string Body;
  std::optional<FileBody> File;      // in place of Body
  std::optional<StreamBody> Stream;  // in place of Body, sent chunked

  // Sets the header, replacing any of that name; a value holding a line break
  // is not set.
  void SetHeader(std::string_view name, std::string value);
  bool HasHeader(std::string_view name) const;
  void SetContent(std::string body, std::string content_type);
  // 302 to `url`.
  void Redirect(const std::string& url);
};

using Handler = std::function<void(const Request&, Response&)>;

// Routes by method and path: exact paths, and prefixes (a path ending in "*")
// tried longest first.
class Router {
 public:
  void Get(const std::string& path, Handler handler) { Add("GET", path, std::move(handler)); }
  void Post(const std::string& path, Handler handler) { Add("POST", path, std::move(handler)); }
  void Put(const std::string& path, Handler handler) { Add("PUT", path, std::move(handler)); }
  void Delete(const std::string& path, Handler handler) { Add("DELETE", path, std::move(handler)); }
  void Add(const std::string& method, const std::string& path, Handler handler);

  // The route for the request (for a prefix route, the rest of the path put in
  // `req.Rest`); null when no route takes it.
  const Handler* Find(Request& req) const;

 private:
  using Key = std::pair<std::string, std::string>;  // method, path
  std::map<Key, Handler, std::less<>> exact_;
  std::map<Key, Handler, std::greater<>> prefixes_;  // the path without its "*"
};

// What follows once the network thread has looked at a request.
struct Next {
  const Handler* Run = nullptr;        // the route, run on a worker; null: the reply is ready
  std::chrono::milliseconds Delay{0};  // waited (without a thread) before that
};
// Called on the network thread for every request; must not block.
using Begin = std::function<Next(Request&, Response&)>;

}  // namespace hivekit::registryserver
