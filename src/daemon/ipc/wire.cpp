// The request and reply lines.

#include "base/decode.hpp"
#include "base/json.hpp"
#include "daemon/ipc/ipc.hpp"

namespace hivekit::daemon::ipc {

namespace {

// The newline goes on after encoding, so it ends the line and is not part of the JSON. An encoding
// error returns before that point, so a caller gets a whole line or an error.
Result<std::string> Line(const nlohmann::ordered_json& doc) {
  HK_TRY_ASSIGN(std::string text, EncodeJSON(doc, JsonStyle::kCompact));
  text += '\n';
  return text;
}

// Leaves the key out instead of writing an empty string, so a reader cannot tell an empty field
// from an absent one.
void PutIfSet(nlohmann::ordered_json& doc, const char* key, const std::string& value) {
  if (!value.empty()) doc[key] = value;
}

}  // namespace

// The command is written even when empty. A request with command "x" and no argument becomes
// {"command":"x"} and a newline.
Result<std::string> EncodeRequest(const IPCRequest& req) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["command"] = req.Command;
  PutIfSet(doc, "arg", req.Arg);
  return Line(doc);
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// on the line.
Result<std::string> EncodeResponse(const IPCResponse& resp) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["protocolVersion"] = resp.ProtocolVersion;
  doc["daemonVersion"] = resp.DaemonVersion;
  PutIfSet(doc, "daemonBuild", resp.DaemonBuild);
  PutIfSet(doc, "daemonArtifact", resp.DaemonArtifact);
  PutIfSet(doc, "daemonExecutable", resp.DaemonExecutable);
  PutIfSet(doc, "serviceLevel", resp.ServiceLevel);
  // Written only when true. For a missing key the decoder does not touch the field, which keeps
  // its default.
  if (resp.ManagedService) doc["managedService"] = true;
  doc["ok"] = resp.OK;
  PutIfSet(doc, "error", resp.Error);
  // Tests whether a value is present, not what it holds, so a JSON null set by a handler is still
  // sent as "data":null.
  if (resp.Data) doc["data"] = *resp.Data;
  return Line(doc);
}

Result<IPCRequest> DecodeRequest(std::string_view line) {
  return decode::ParseWhole<IPCRequest>(line, [](decode::Scanner& s, IPCRequest& out) {
    return decode::ReadObject(s, {}, "ipc.IPCRequest", [&](std::string_view key) -> Status {
      if (key == "command") return decode::ReadString(s, {"IPCRequest", "command"}, out.Command);
      if (key == "arg") return decode::ReadString(s, {"IPCRequest", "arg"}, out.Arg);
      // The value of an unknown key must still be consumed, or the scanner would stand on it when
      // the next key is due. Skipping it lets a sender add fields without breaking this reader.
      return s.SkipValue();
    });
  });
}

Result<IPCResponse> DecodeResponse(std::string_view line) {
  return decode::ParseWhole<IPCResponse>(line, [](decode::Scanner& s, IPCResponse& out) {
    return decode::ReadObject(s, {}, "ipc.IPCResponse", [&](std::string_view key) -> Status {
      constexpr std::string_view kRec = "IPCResponse";
      if (key == "protocolVersion") {
        // The reader works on 64 bits while the field is an int. The INT32 bounds passed along
        // make the narrowing cast below lossless.
        std::int64_t v = out.ProtocolVersion;
        HK_TRY(decode::ReadInt(s, {kRec, key}, v, INT32_MIN, INT32_MAX, "int"));
        out.ProtocolVersion = static_cast<int>(v);
        return {};
      }
      if (key == "daemonVersion") return decode::ReadString(s, {kRec, key}, out.DaemonVersion);
      if (key == "daemonBuild") return decode::ReadString(s, {kRec, key}, out.DaemonBuild);
      if (key == "daemonArtifact") return decode::ReadString(s, {kRec, key}, out.DaemonArtifact);
      if (key == "daemonExecutable")
        return decode::ReadString(s, {kRec, key}, out.DaemonExecutable);
      if (key == "serviceLevel") return decode::ReadString(s, {kRec, key}, out.ServiceLevel);
      if (key == "managedService") return decode::ReadBool(s, {kRec, key}, out.ManagedService);
      if (key == "ok") return decode::ReadBool(s, {kRec, key}, out.OK);
      if (key == "error") return decode::ReadString(s, {kRec, key}, out.Error);
      if (key == "data") {
        // The shape of the data depends on the command, so it is kept as a generic tree, with its
        // keys in the order received.
        HK_TRY_ASSIGN(out.Data, decode::ReadDom<nlohmann::ordered_json>(s));
        return {};
      }
      return s.SkipValue();
    });
  });
}

// Builds a reply that already counts as a success. Dispatch relies on this, since its success
// paths do not set OK.
IPCResponse NewResponse(const Identity& id) {
  IPCResponse r;
  r.ProtocolVersion = kProtocolVersion;
  r.DaemonVersion = id.Version;
  r.DaemonBuild = id.Build;
  r.DaemonArtifact = id.Artifact;
  r.DaemonExecutable = id.Executable;
  r.ServiceLevel = id.ServiceLevel;
  // Derived from the level instead of being stored in the identity: "user" and "system" give true,
  // an empty or different level gives false.
  r.ManagedService = id.ServiceLevel == "user" || id.ServiceLevel == "system";
  r.OK = true;
  return r;
}

namespace {

// For commands without a result. Success leaves the reply as it was, so OK must be true
// beforehand.
void SettleDone(IPCResponse& reply, const Status& done) {
  if (!done) {
    reply.OK = false;
    reply.Error = done.error().message();
  }
}

// A reply carries either data or an error from here: the failure path also clears data that was
// already in the reply.
void SettleData(IPCResponse& reply, Result<nlohmann::ordered_json> data) {
  if (!data) {
    reply.OK = false;
    reply.Error = data.error().message();
    reply.Data.reset();
    return;
  }
  reply.Data = std::move(*data);
}

}  // namespace

void Dispatch(const Context& ctx, Handler& handler, const IPCRequest& req, IPCResponse& reply) {
  const std::string& c = req.Command;
  if (c == kCmdStatus) return SettleData(reply, handler.GetStatus(ctx));
  if (c == kCmdMe) return SettleData(reply, handler.GetMe(ctx));
  if (c == kCmdShutdown) return SettleDone(reply, handler.Shutdown(ctx));
  if (c == kCmdReconnect) return SettleDone(reply, handler.Reconnect(ctx));
  if (c == kCmdSyncConfiguration) return SettleDone(reply, handler.SyncConfiguration(ctx));
  if (c == kCmdCheckUpdates) return SettleDone(reply, handler.CheckUpdates(ctx));
  if (c == kCmdPendingActions) return SettleData(reply, handler.GetPendingActions(ctx));
  if (c == kCmdSubscribeGroup) return SettleData(reply, handler.SubscribeGroup(ctx, req.Arg));
  if (c == kCmdUnsubscribeGroup) return SettleData(reply, handler.UnsubscribeGroup(ctx, req.Arg));
  reply.OK = false;
  reply.Error = std::string(kUnknownCommand) + c;
}

}  // namespace hivekit::daemon::ipc
