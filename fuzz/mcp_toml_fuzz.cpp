// libFuzzer target for Codex's TOML config editor, in the same shape as the
// JSON one: a server name, a value, then the file's bytes. One run injects the
// server, removes the file's first other server and reads the injected one
// back. An edit that fails must leave the file as it was, and never for want
// of an in-place edit that reads back; one that succeeds must leave text that
// toml++ parses, with every server and top-level key it did not touch
// unchanged.
#include <fuzzer/FuzzedDataProvider.h>
#include <toml++/toml.h>

#include <cstdint>
#include <string>

#include "mcp/mcp.hpp"
#include "model/model.hpp"
#include "scratch.hpp"
#include "tomlx/tomlx.hpp"

namespace mcp = hivekit::mcp;
using hivekit::tomlx::Parse;
using hivekit::tomlx::Same;

namespace {

constexpr char kServers[] = "mcp_servers";

void Check(bool ok, const char* what) {
  if (!ok) fuzzing::Finding("mcp_toml", what);
}

void SameBut(const toml::table& before, const toml::table& after, std::string_view skip,
             const char* what) {
  for (const auto& [key, value] : before)
    if (key.str() != skip) Check(after.get(key.str()) && Same(value, *after.get(key.str())), what);
  for (const auto& [key, value] : after)
    Check(key.str() == skip || before.contains(key.str()), what);
}

// The line-wise editor's own mistake, caught before writing: every file
// toml++ reads must be editable, in place or by the rewrite.
bool EditedWrongly(const std::string& error) {
  return error.find(" in place: ") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string name = in.ConsumeRandomLengthString(64);
  const std::string value = in.ConsumeRandomLengthString(256);
  const std::string original = in.ConsumeRemainingBytesAsString();
  if (!fuzzing::ValidUtf8(name) || !fuzzing::ValidUtf8(value)) return 0;

  fuzzing::ClearScratch();
  const auto file = fuzzing::Scratch() / "config.toml";
  fuzzing::WriteBytes(file, original);

  hivekit::model::McpServerConfig server;
  server.Command = "node";
  server.Args = {value, "--flag"};
  server.Env = {{"TOKEN", value}};

  if (auto st = mcp::InjectTomlMcpServer(file, name, server); !st) {
    Check(fuzzing::ReadBytes(file) == original, "a failed inject changed the file");
    Check(!EditedWrongly(st.error().message()), "an in-place inject did not read back");
    return 0;
  }
  auto before = Parse(original);
  Check(before.has_value(), "inject accepted a file toml++ refuses");
  auto injected = fuzzing::ReadBytes(file);
  Check(injected.has_value(), "inject left no file");
  auto after = Parse(*injected);
  Check(after.has_value(), "inject wrote text toml++ refuses");
  SameBut(*before, *after, kServers, "inject changed a key it does not own");
  const toml::table* old_servers = before->get_as<toml::table>(kServers);
  const toml::table* servers = after->get_as<toml::table>(kServers);
  Check(servers && servers->get_as<toml::table>(name), "the injected server is missing");
  if (old_servers) SameBut(*old_servers, *servers, name, "inject changed another server");

  std::string other;
  if (old_servers)
    for (const auto& [key, _] : *old_servers)
      if (key.str() != name) {
        other = key.str();
        break;
      }
  if (!other.empty()) {
    if (auto st = mcp::RemoveTomlMcpServer(file, other); !st) {
      Check(fuzzing::ReadBytes(file) == injected, "a failed remove changed the file");
      Check(!EditedWrongly(st.error().message()), "an in-place remove did not read back");
    } else {
      auto removed = Parse(fuzzing::ReadBytes(file).value_or(""));
      Check(removed.has_value(), "remove wrote text toml++ refuses");
      SameBut(*after, *removed, kServers, "remove changed a key it does not own");
      const toml::table* left = removed->get_as<toml::table>(kServers);
      Check(left && !left->contains(other), "remove left the server in place");
      SameBut(*servers, *left, other, "remove changed another server");
    }
  }

  // Other servers may not decode (the reader checks them all); ours must.
  auto read = mcp::ReadTomlMcpServer(file, name);
  if (read) Check(*read && **read == server, "the injected server does not read back");
  return 0;
}
