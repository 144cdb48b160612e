// The caller's side: one request, one reply, every wait bounded.

#include "base/decode.hpp"
#include "base/strings.hpp"
#include "daemon/ipc/ipc.hpp"
#include "fsx/fsx.hpp"
#include "platform/home.hpp"

namespace hivekit::daemon::ipc {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Works in a fixed order: find the endpoint, connect, check who serves it, and just then send the
// request, so that a foreign server learns nothing of it. A failure at any step returns at once,
// with no retry.
Result<IPCResponse> Call(const Context& ctx, const IPCRequest& req, const ClientOptions& opts) {
  Endpoint where;
  if (opts.Where) {
    where = *opts.Where;
  } else {
    HK_TRY_ASSIGN(where, DefaultEndpoint());
  }
  // The shared temporary folder is where a stranger could pose as the daemon.
  if (where.Fallback) HK_TRY(platform::CheckPrivateDir(where.Dir));
  HK_TRY_ASSIGN(auto line, EncodeRequest(req));

  // The earlier limit wins: SendIPC's 2 s end the call before these 30 s do, while a caller's
  // context without a deadline is cut off at 30 s.
  auto [call_ctx, cancel] = ctx.WithTimeout(kConnectionLimit);
  HK_TRY_ASSIGN(platform::LocalStream conn, platform::LocalStream::Connect(where.Path, call_ctx));
  const PeerUidReader& peer = opts.PeerUid ? opts.PeerUid : SystemPeerUid();
  HK_TRY_ASSIGN(platform::Uid uid, peer(conn));
  // Root is accepted because the daemon may run as a system service; any other uid must equal the
  // caller's own.
  if (uid != 0 && uid != platform::EffectiveUid())
    return Fail(Sprintf("daemon socket %s is served by uid %u, not by this user or root",
                        where.Path.c_str(), static_cast<unsigned>(uid)));
  // Puts the context's time limit on the socket too, covering both the write and the read below.
  conn.SetDeadline(call_ctx.Deadline());

  if (auto sent = conn.WriteAll(line, call_ctx); !sent)
    return Wrap("write " + where.Path.string(), sent.error());
  auto reply = conn.ReadLine(opts.MaxReply, call_ctx);
  if (!reply) return Wrap("read " + where.Path.string(), reply.error());
  auto decoded = DecodeResponse(*reply);
  if (!decoded) return Wrap("decode daemon reply", decoded.error());
  return decoded;
}

Result<IPCResponse> SendIPC(std::string_view command) {
  return SendIPCArgTimeout(command, "", kDefaultTimeout);
}

Result<IPCResponse> SendIPCContext(const Context& ctx, std::string_view command) {
  return Call(ctx, IPCRequest{std::string(command), ""});
}

Result<IPCResponse> SendIPCArgTimeout(std::string_view command, std::string_view arg,
                                      Clock::duration limit) {
  // The limit starts here and covers the whole exchange, connecting included.
  auto [ctx, cancel] = Context::Background().WithTimeout(limit);
  return Call(ctx, IPCRequest{std::string(command), std::string(arg)});
}

Result<StatusStamp> ReadStatusStamp() {
  HK_TRY_ASSIGN(fs::path home, platform::HomeDir());
  fs::path path = home / ".hivekit" / "run" / "status.json";
  HK_TRY_ASSIGN(auto text, fsx::ReadFileIfExists(path));
  // No status file means no daemon has reported, which is an answer and not an error; IsRunning
  // then sees a state other than "running".
  if (!text) return StatusStamp{"stopped", 0};
  auto stamp = decode::ParseWhole<StatusStamp>(*text, [](decode::Scanner& s, StatusStamp& out) {
    return decode::ReadObject(s, {}, "daemon.StatusInfo", [&](std::string_view key) -> Status {
      if (key == "state") return decode::ReadString(s, {"StatusInfo", "state"}, out.State);
      if (key == "updatedAt")
        return decode::ReadInt64(s, {"StatusInfo", "updatedAt"}, out.UpdatedAtMs);
      // Other keys are stepped over, so the daemon can add fields to the file without breaking
      // this reader.
      return s.SkipValue();
    });
  });
  if (!stamp) return Wrap("parse " + path.string(), stamp.error());
  return stamp;
}

bool IsRunning() { return IsRunning(ReadStatusStamp); }

bool IsRunning(const StatusReader& read_status, const ClientOptions& opts) {
  auto [ctx, cancel] = Context::Background().WithTimeout(kDefaultTimeout);
  // Any decoded reply proves a daemon is there, even one with ok false. Each failure, from a
  // missing socket to a foreign uid, leads on to the status file.
  if (Call(ctx, IPCRequest{kCmdStatus, ""}, opts)) return true;
  // A daemon may run without its endpoint; a fresh status file still tells.
  auto stamp = read_status();
  // An unreadable or unparsable status file counts as not running.
  if (!stamp || stamp->State != "running") return false;
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // The limit is exclusive: a stamp 89999 ms old still counts, one of exactly 90000 ms does not.
  return now_ms - stamp->UpdatedAtMs < 90'000;
}

}  // namespace hivekit::daemon::ipc
