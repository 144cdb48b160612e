// daemon::ipc: how other processes of the user talk to a running daemon. One
// compact JSON line each way per connection over a local socket that only the
// user (and root) may reach; the request and reply records, the command table
// the daemon answers through Handler, the server that serves it, and the
// client calls (SendIPC and relatives, IsRunning).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/socket.hpp"

namespace hivekit::daemon::ipc {

inline constexpr int kProtocolVersion = 1;

// The longest request line the server reads; requests name a command and at
// most a group, so anything longer is refused unread.
inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// The longest reply line a client reads (the action queue can be long).
inline constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;

// SendIPC's time limit, and the longest any one call may hold its connection.
inline constexpr std::chrono::seconds kDefaultTimeout{2};
inline constexpr std::chrono::seconds kConnectionLimit{30};

// The reply texts of the table itself; a handler's own failures carry their own.
inline constexpr char kBadRequest[] = "bad request";
inline constexpr char kUnknownCommand[] = "unknown command: ";
// What a daemon under the service manager answers to "shutdown".
inline constexpr char kServiceShutdownRefused[] =
    "服务模式请用服务管理器(sc stop / services.msc)停止";

// The commands, matched exactly and case-sensitively.
inline constexpr char kCmdStatus[] = "status";
inline constexpr char kCmdMe[] = "me";
inline constexpr char kCmdShutdown[] = "shutdown";
inline constexpr char kCmdReconnect[] = "reconnect";
inline constexpr char kCmdSyncConfiguration[] = "sync-configuration";
inline constexpr char kCmdCheckUpdates[] = "check-updates";
inline constexpr char kCmdPendingActions[] = "pending-actions";
inline constexpr char kCmdSubscribeGroup[] = "subscribe-group";
inline constexpr char kCmdUnsubscribeGroup[] = "unsubscribe-group";

// {"command":...,"arg":...}; `arg` left out when empty.
struct IPCRequest {
  std::string Command;
  std::string Arg;
};

// The reply, written with its keys in this order; empty strings, a false
// managedService and an absent data are left out. Data may be present and null.
struct IPCResponse {
  int ProtocolVersion = 0;
  std::string DaemonVersion;
  std::string DaemonBuild;
  std::string DaemonArtifact;
  std::string DaemonExecutable;
  std::string ServiceLevel;
  bool ManagedService = false;
  bool OK = false;
  std::string Error;
  std::optional<nlohmann::ordered_json> Data;
};

// One compact JSON line, line feed included.
Result<std::string> EncodeRequest(const IPCRequest& req);
Result<std::string> EncodeResponse(const IPCResponse& resp);
// One line (a trailing line feed or none). Errors: the JSON decoder's text.
Result<IPCRequest> DecodeRequest(std::string_view line);
Result<IPCResponse> DecodeResponse(std::string_view line);

// What the running daemon reports about itself in every reply.
struct Identity {
  std::string Version;
  std::string Build;
  std::string Artifact;
  std::string Executable;
  std::string ServiceLevel;  // "user", "system" or empty
};

// A reply carrying `id`, protocol version 1 and ok true; managedService is
// true for the levels "user" and "system".
IPCResponse NewResponse(const Identity& id);

// What the daemon does for each command. Data are the JSON values of the
// daemon's records; a failure becomes ok false with its text and no data.
// Called from one thread per connection, concurrently; `ctx` ends when the
// daemon stops or the client hangs up.
class Handler {
 public:
  virtual ~Handler() = default;
  // "status": the status record (StatusInfo).
  virtual Result<nlohmann::ordered_json> GetStatus(const Context& ctx) = 0;
  // "me": the cached device record, or null before the first answer.
  virtual Result<nlohmann::ordered_json> GetMe(const Context& ctx) = 0;
  // "shutdown": stops the daemon without waiting for it (or refuses, under a service).
  virtual Status Shutdown(const Context& ctx) = 0;
  // "sync-configuration": pull and reconcile the configuration.
  virtual Status SyncConfiguration(const Context& ctx) = 0;
  // "reconnect": the same, after taking up a refresh token stored meanwhile.
  virtual Status Reconnect(const Context& ctx) { return SyncConfiguration(ctx); }
  // "check-updates": replay missed events, then wake the action worker.
  virtual Status CheckUpdates(const Context& ctx) = 0;
  // "pending-actions": the action queue (a list of PendingAction).
  virtual Result<nlohmann::ordered_json> GetPendingActions(const Context& ctx) = 0;
  // "subscribe-group" / "unsubscribe-group": the cached device record after the change.
  virtual Result<nlohmann::ordered_json> SubscribeGroup(const Context& ctx,
                                                        std::string_view group) = 0;
  virtual Result<nlohmann::ordered_json> UnsubscribeGroup(const Context& ctx,
                                                          std::string_view group) = 0;
};

// Runs one command through `handler`, setting ok, error and data of `reply`.
void Dispatch(const Context& ctx, Handler& handler, const IPCRequest& req, IPCResponse& reply);

// --- Where the daemon listens ---

// 16 lowercase hex digits: the first 8 bytes of the SHA-1 of the lower-cased
// home path, so the same home spelt in another case meets the same daemon.
std::string PipeKey(std::string_view home);
// The endpoint's name as other platforms spell it: \\.\pipe\hivekit-daemon-<key>.
Result<std::string> PipeName();

struct Endpoint {
  std::filesystem::path Path;  // the socket
  std::filesystem::path Dir;   // its private folder
  bool Fallback = false;       // the short path under the temporary folder
};

// <home>/.hivekit/run/daemon.sock; when that does not fit a socket address,
// <tmp_root>/hivekit-<uid>/hivekit-daemon-<PipeKey(home)>.sock.
Endpoint ResolveEndpoint(const std::filesystem::path& home, platform::Uid uid,
                         const std::filesystem::path& tmp_root = "/tmp");
// The endpoint of the current home ($HOME) and user. Error: the home's.
Result<Endpoint> DefaultEndpoint();

// The value of --user-sid in `args` ("--user-sid V" or "--user-sid=V"; an
// empty value is ignored), or nullopt.
std::optional<std::string> UserSidArg(std::span<const std::string> args);
// The user that --user-sid names, when it is a numeric user id.
std::optional<platform::Uid> UserUidArg(std::span<const std::string> args);

// Who is at the other end of a connection; tests replace it to play another user.
using PeerUidReader = std::function<Result<platform::Uid>(const platform::LocalStream&)>;
// The kernel's record of the peer.
PeerUidReader SystemPeerUid();

// --- Server ---

struct ServerOptions {
  Identity Id;
  // The user the daemon works for, besides its own user and root; nullopt
  // for none other.
  std::optional<platform::Uid> TargetUid;
  // Where to listen; empty: DefaultEndpoint().
  std::optional<Endpoint> Where;
  // Receives the warnings the server logs ("IPC ... 失败: ...").
  std::function<void(const std::string&)> Warn;
  PeerUidReader PeerUid;  // empty: SystemPeerUid()
  std::size_t MaxRequest = kMaxRequestBytes;
};

// Serves the endpoint until its context ends or it is closed.
class Server {
 public:
  // Starts serving on a task of its own. When the endpoint cannot be worked
  // out or listened on, logs WARN "IPC 管道名解析失败: %v" or
  // "IPC 命名管道监听失败: %v" and returns a server that serves nothing: the
  // daemon runs on without IPC.
  static std::unique_ptr<Server> Start(const Context& ctx, Handler& handler, ServerOptions options);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // True when listening started.
  bool Listening() const;
  // The socket served (empty when not listening).
  std::filesystem::path Path() const;
  // Stops accepting, lets the connections already accepted finish, removes the
  // socket file. Idempotent.
  void Close();

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// --- Client ---

struct ClientOptions {
  std::optional<Endpoint> Where;  // empty: DefaultEndpoint()
  PeerUidReader PeerUid;          // empty: SystemPeerUid()
  std::size_t MaxReply = kMaxReplyBytes;
};

// One request and its reply within `ctx` (and at most kConnectionLimit). A
// reply with ok false is a successful call. Errors: the endpoint's, the
// connection's ("dial unix <path>: ..."), a server of another user, the write,
// the read when nothing came back, the reply's decoding.
Result<IPCResponse> Call(const Context& ctx, const IPCRequest& req, const ClientOptions& opts = {});

// `command` with no argument, within kDefaultTimeout.
Result<IPCResponse> SendIPC(std::string_view command);
// `command` with no argument, within the caller's context.
Result<IPCResponse> SendIPCContext(const Context& ctx, std::string_view command);
Result<IPCResponse> SendIPCArgTimeout(std::string_view command, std::string_view arg,
                                      std::chrono::steady_clock::duration limit);

// What IsRunning reads of the status file.
struct StatusStamp {
  std::string State;
  std::int64_t UpdatedAtMs = 0;  // milliseconds since 1970-01-01 UTC
};
using StatusReader = std::function<Result<StatusStamp>()>;
// state and updatedAt of ~/.hivekit/run/status.json.
Result<StatusStamp> ReadStatusStamp();

// A daemon answers "status", or else the status file says "running" and was
// written less than 90 s ago.
bool IsRunning();
bool IsRunning(const StatusReader& read_status, const ClientOptions& opts = {});

}  // namespace hivekit::daemon::ipc
