// libFuzzer target for the agents' JSON config editor. The input is a server
// name, a value and then the file's bytes (FuzzedDataProvider's layout: name
// and value each end at a backslash followed by another byte). One run
// injects the server, removes the file's first other server and reads the
// injected one back. An edit that fails must leave the file as it was; one
// that succeeds must leave text that parses, with every member it did not
// touch unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/strings.hpp"
#include "mcp/mcp.hpp"
#include "model/model.hpp"
#include "scratch.hpp"

namespace mcp = hivekit::mcp;
using nlohmann::json;

namespace {

constexpr char kServers[] = "mcpServers";

void Check(bool ok, const char* what) {
  if (!ok) fuzzing::Finding("mcp_json", what);
}

// The file as the editor must see it: blank and null are an empty object.
std::optional<json> Decode(const std::string& text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  if (doc.is_null()) return json::object();
  return doc;
}

// `after` holds every member of `before` but `skip` unchanged, and nothing else
// but `added`.
void SameBut(const json& before, const json& after, const std::string& skip,
             const std::string& added, const char* what) {
  for (const auto& [key, value] : before.items())
    if (key != skip) Check(after.contains(key) && after.at(key) == value, what);
  for (const auto& [key, value] : after.items())
    Check(key == skip || key == added || before.contains(key), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string name = in.ConsumeRandomLengthString(64);
  const std::string value = in.ConsumeRandomLengthString(256);
  const std::string original = in.ConsumeRemainingBytesAsString();
  if (!fuzzing::ValidUtf8(name) || !fuzzing::ValidUtf8(value)) return 0;

  fuzzing::ClearScratch();
  const auto file = fuzzing::Scratch() / "agent.json";
  fuzzing::WriteBytes(file, original);

  hivekit::model::McpServerConfig server;
  server.Command = "node";
  server.Args = {value, "--flag"};
  server.Env = {{"TOKEN", value}};

  if (!mcp::InjectMcpConfig(file, name, server)) {
    Check(fuzzing::ReadBytes(file) == original, "a failed inject changed the file");
    return 0;
  }
  // Agents' files may hold bytes that are not UTF-8 inside strings; the editor
  // carries them over as they are, but the reference decoder below refuses
  // them, so such files are only run for crashes and leaks.
  if (!fuzzing::ValidUtf8(original)) return 0;
  const bool blank = hivekit::TrimSpace(original).empty();
  auto before = blank ? std::optional<json>(json::object()) : Decode(original);
  Check(before && before->is_object(), "inject accepted a file that is not an object");
  auto injected = fuzzing::ReadBytes(file);
  Check(injected.has_value(), "inject left no file");
  auto after = Decode(*injected);
  Check(after && after->is_object(), "inject wrote text that does not parse as an object");
  SameBut(*before, *after, kServers, kServers, "inject changed a member it does not own");
  const json old_servers = before->value(kServers, json::object());
  const json& servers = after->at(kServers);
  if (old_servers.is_object())
    SameBut(old_servers, servers, name, name, "inject changed another server");
  Check(servers.contains(name) &&
            servers.at(name) == json::parse(hivekit::model::ToJSON(server).dump()),
        "the injected server is not as given");

  // Remove the first other server the file had.
  std::string other;
  if (old_servers.is_object())
    for (const auto& [key, _] : old_servers.items())
      if (key != name) {
        other = key;
        break;
      }
  if (!other.empty()) {
    if (!mcp::RemoveMcpConfig(file, other)) {
      Check(fuzzing::ReadBytes(file) == injected, "a failed remove changed the file");
    } else {
      auto removed = Decode(fuzzing::ReadBytes(file).value_or(""));
      Check(removed && removed->is_object(), "remove wrote text that does not parse");
      SameBut(*after, *removed, kServers, kServers, "remove changed a member it does not own");
      SameBut(servers, removed->at(kServers), other, "", "remove changed another server");
      Check(!removed->at(kServers).contains(other), "remove left the server in place");
    }
  }

  auto read = mcp::ReadMcpConfig(file, name);
  Check(read && *read && **read == server, "the injected server does not read back");
  return 0;
}
