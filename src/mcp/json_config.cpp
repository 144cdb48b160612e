// Agents' JSON files and a resource's own server list.
#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "fsx/fsx.hpp"
#include "mcp/internal.hpp"
#include "mcp/mcp.hpp"
#include "platform/syserror.hpp"

namespace hivekit::mcp {

namespace {

using ordered_json = nlohmann::ordered_json;
using std::filesystem::path;

constexpr char kServersKey[] = "mcpServers";

Result<ordered_json> ParseJson(std::string_view text) {
  try {
    return ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(internal::JsonError(e));
  }
}

Error NotAnObject(const ordered_json& v) {
  return Error(Sprintf("json: cannot unmarshal %s into an object", v.type_name()));
}

// An agent's whole file as an object. Blank content and a literal null count as
// an empty object; anything else that is not an object is refused, so the file
// is never replaced by something that drops its content.
Result<ordered_json> DecodeAgentFile(const path& file, std::string_view text) {
  if (TrimSpace(text).empty()) return ordered_json::object();
  auto doc = ParseJson(text);
  if (!doc) return Wrap("parse " + file.string(), doc.error());
  if (doc->is_null()) return ordered_json::object();
  if (!doc->is_object()) return Wrap("parse " + file.string(), NotAnObject(*doc));
  return std::move(*doc);
}

// The object's members in ascending byte order of their names, values as they are.
ordered_json SortedMembers(const ordered_json& object) {
  std::vector<std::pair<std::string, const ordered_json*>> members;
  for (auto it = object.begin(); it != object.end(); ++it) members.emplace_back(it.key(), &*it);
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  ordered_json out = ordered_json::object();
  for (const auto& [key, value] : members) out[key] = *value;
  return out;
}

Status WriteAgentFile(const path& file, ordered_json doc, ordered_json servers) {
  doc[kServersKey] = SortedMembers(servers);
  if (auto st = fsx::AtomicWriteJSON(file, SortedMembers(doc)); !st)
    return Wrap("write " + file.string(), st.error());
  return {};
}

}  // namespace

Result<ServerMap> ReadMcpJson(const path& file) {
  auto text = fsx::ReadFileIfExists(file);
  if (text && !*text) text = Fail(platform::PathError("open", file, ENOENT));
  if (!text) return Wrap("read " + file.string(), text.error());
  auto doc = ParseJson(**text);
  if (!doc) return Wrap("parse " + file.string(), doc.error());
  if (!doc->is_object()) return Wrap("parse " + file.string(), NotAnObject(*doc));
  auto servers = doc->find(kServersKey);
  if (servers == doc->end() || !servers->is_object())
    return Fail(".mcp.json 缺少 mcpServers 字段: " + file.string());
  ServerMap out;
  for (auto it = servers->begin(); it != servers->end(); ++it) {
    auto server = model::McpServerConfigFromJSON(*it);
    if (!server)
      return Wrap("parse " + file.string(), server.error().Wrap("mcpServers." + Quote(it.key())));
    out[it.key()] = std::move(*server);
  }
  return out;
}

Status InjectMcpConfig(const path& file, std::string_view name,
                       const model::McpServerConfig& server) {
  auto text = fsx::ReadFileIfExists(file);
  if (!text) return Wrap("read " + file.string(), text.error());
  auto doc = DecodeAgentFile(file, text->value_or(""));
  if (!doc) return Fail(doc.error());

  ordered_json servers = ordered_json::object();
  if (auto it = doc->find(kServersKey); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return Wrap("parse mcpServers in " + file.string(), NotAnObject(*it));
    servers = *it;
  }
  ordered_json entry = model::ToJSON(server);
  if (auto encoded = EncodeJSON(entry, JsonStyle::kCompact); !encoded)
    return Wrap("marshal mcp server " + Quote(name), encoded.error());
  servers[std::string(name)] = std::move(entry);
  return WriteAgentFile(file, std::move(*doc), std::move(servers));
}

Status RemoveMcpConfig(const path& file, std::string_view name) {
  auto text = fsx::ReadFileIfExists(file);
  if (!text) return Wrap("read " + file.string(), text.error());
  if (!*text) return {};
  auto doc = DecodeAgentFile(file, **text);
  if (!doc) return Fail(doc.error());

  auto it = doc->find(kServersKey);
  if (it == doc->end() || it->is_null()) return {};
  if (!it->is_object()) return Wrap("parse mcpServers in " + file.string(), NotAnObject(*it));
  if (!it->contains(std::string(name))) return {};
  ordered_json servers = *it;
  servers.erase(std::string(name));
  return WriteAgentFile(file, std::move(*doc), std::move(servers));
}

Result<std::optional<model::McpServerConfig>> ReadMcpConfig(const path& file,
                                                            std::string_view name) {
  using Found = std::optional<model::McpServerConfig>;
  auto text = fsx::ReadFileIfExists(file);
  if (!text) return Wrap("read " + file.string(), text.error());
  if (!*text || (*text)->empty()) return Found();
  auto doc = DecodeAgentFile(file, **text);
  if (!doc) return Fail(doc.error());

  auto servers = doc->find(kServersKey);
  if (servers == doc->end() || servers->is_null()) return Found();
  if (!servers->is_object()) return Wrap("parse " + file.string(), NotAnObject(*servers));
  auto entry = servers->find(std::string(name));
  if (entry == servers->end()) return Found();
  auto server = model::McpServerConfigFromJSON(*entry);
  if (!server)
    return Wrap("parse " + file.string(), server.error().Wrap("mcpServers." + Quote(name)));
  return Found(std::move(*server));
}

}  // namespace hivekit::mcp
