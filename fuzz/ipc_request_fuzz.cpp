// libFuzzer target for the daemon's request reader: the input is one request
// line as a client sends it. Whatever it holds, a line that decodes is
// dispatched and gets a reply that encodes and reads back with the same
// outcome, since a reply that cannot be written leaves the client without any.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/ipc/ipc.hpp"

namespace ipc = hivekit::daemon::ipc;
using hivekit::Context;
using hivekit::Fail;
using hivekit::Result;
using hivekit::Status;
using nlohmann::ordered_json;

namespace {

// Answers every command; the group commands fail with the group named, as a
// server's refusal would.
class Echo : public ipc::Handler {
 public:
  Result<ordered_json> GetStatus(const Context&) override { return ordered_json::object(); }
  Result<ordered_json> GetMe(const Context&) override { return ordered_json(nullptr); }
  Status Shutdown(const Context&) override { return {}; }
  Status SyncConfiguration(const Context&) override { return {}; }
  Status CheckUpdates(const Context&) override { return {}; }
  Result<ordered_json> GetPendingActions(const Context&) override { return ordered_json::array(); }
  Result<ordered_json> SubscribeGroup(const Context&, std::string_view group) override {
    return Fail("no such group: " + std::string(group));
  }
  Result<ordered_json> UnsubscribeGroup(const Context&, std::string_view group) override {
    return ordered_json{{"group", std::string(group)}};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > ipc::kMaxRequestBytes) return 0;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto req = ipc::DecodeRequest(line);
  if (!req) return 0;

  Echo handler;
  ipc::IPCResponse reply = ipc::NewResponse({"2.4.10", "", "", "/opt/hivekit/hivekit", "user"});
  ipc::Dispatch(Context::Background(), handler, *req, reply);
  auto encoded = ipc::EncodeResponse(reply);
  if (!encoded) {
    fprintf(stderr, "ipc fuzz: the reply to a decoded request cannot be written: %s\n",
            encoded.error().message().c_str());
    abort();
  }
  auto back = ipc::DecodeResponse(*encoded);
  if (!back || back->OK != reply.OK || back->Error != reply.Error ||
      back->DaemonVersion != reply.DaemonVersion) {
    fprintf(stderr, "ipc fuzz: the reply does not read back as written\n");
    abort();
  }
  return 0;
}
