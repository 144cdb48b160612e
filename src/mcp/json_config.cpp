// Agents' JSON files and a resource's own server list.
#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include "base/decode.hpp"
#include "base/json.hpp"
#include "base/jsondepth.hpp"
#include "base/jsonraw.hpp"
#include "base/strings.hpp"
#include "fsx/fsx.hpp"
#include "mcp/internal.hpp"
#include "mcp/mcp.hpp"
#include "platform/syserror.hpp"

namespace hivekit::mcp {

namespace {

using ordered_json = nlohmann::ordered_json;
using jsonraw::TokenKind;
using std::filesystem::path;

constexpr char kServersKey[] = "mcpServers";

Result<ordered_json> ParseJson(std::string_view text) {
  HK_TRY(jsonraw::CheckDepth(text));
  try {
    return ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(internal::JsonError(e));
  }
}

// `found` in decode::KindName's words.
Error NotAnObject(std::string_view found) {
  return decode::Expected({}, "an object", found).error();
}

// A raw value's kind in decode::KindName's words.
std::string_view KindWord(std::string_view raw) { return decode::KindName(jsonraw::KindOf(raw)); }

bool IsNull(std::string_view raw) { return jsonraw::KindOf(raw) == TokenKind::kNull; }
bool IsObject(std::string_view raw) { return jsonraw::KindOf(raw) == TokenKind::kBeginObject; }

// An agent's file as its members' texts, by name in ascending byte order, views
// into the file's text. Members this program does not own go back as these
// texts: a tree would turn big integers into doubles, clamp others and drop
// digits. Of duplicate names the last counts, as with any decoder.
using RawMembers = std::map<std::string, std::string_view>;

Result<RawMembers> SplitMembers(std::string_view raw) {
  HK_TRY_ASSIGN(auto members, jsonraw::SplitObject(raw));
  RawMembers out;
  for (auto& member : members) out.insert_or_assign(std::move(member.key), member.raw);
  return out;
}

// An agent's whole file as an object. Blank content and a literal null count as
// an empty object; anything else that is not an object is refused, so the file
// is never replaced by something that drops its content.
Result<RawMembers> DecodeAgentFile(const path& file, std::string_view text) {
  if (TrimSpace(text).empty()) return RawMembers();
  if (auto valid = internal::CheckJson(text); !valid)
    return Wrap("parse " + file.string(), valid.error());
  if (IsNull(text)) return RawMembers();
  if (!IsObject(text)) return Wrap("parse " + file.string(), NotAnObject(KindWord(text)));
  auto members = SplitMembers(text);
  if (!members) return Wrap("parse " + file.string(), members.error());
  return members;
}

// The servers of the file's "mcpServers" (none when it is absent or null).
Result<RawMembers> DecodeServers(const RawMembers& doc) {
  auto it = doc.find(kServersKey);
  if (it == doc.end() || IsNull(it->second)) return RawMembers();
  if (!IsObject(it->second)) return Fail(NotAnObject(KindWord(it->second)));
  return SplitMembers(it->second);
}

Result<std::string> EncodeAgentFile(RawMembers doc, const RawMembers& servers) {
  doc[kServersKey] = {};
  jsonraw::Writer w(JsonStyle::kIndented);
  w.BeginObject();
  Status st;
  for (const auto& [key, raw] : doc) {
    w.Key(key);
    if (key != kServersKey) {
      st = w.Reindented(raw);
    } else {
      w.BeginObject();
      for (const auto& [name, server] : servers)
        if (st) {
          w.Key(name);
          st = w.Reindented(server);
        }
      w.EndObject();
    }
    if (!st) return Wrap("marshal json", st.error());
  }
  w.EndObject();
  std::string text = w.Take();
  text += '\n';
  return text;
}

// Adds or replaces the server with `entry`, the text of one JSON object.
Status InjectEntry(const path& file, std::string_view name, std::string_view entry) {
  return internal::UpdateAgentFile(
      file, [&](const std::optional<std::string>& text) -> Result<std::optional<std::string>> {
        const std::string content = text.value_or("");  // the members are views into it
        HK_TRY_ASSIGN(auto doc, DecodeAgentFile(file, content));
        auto servers = DecodeServers(doc);
        if (!servers) return Wrap("parse mcpServers in " + file.string(), servers.error());
        (*servers)[std::string(name)] = entry;
        return EncodeAgentFile(std::move(doc), *servers);
      });
}

}  // namespace

const ordered_json* ServerListOf(const ordered_json& doc) {
  if (!doc.is_object()) return nullptr;
  if (auto wrapped = doc.find(kServersKey); wrapped != doc.end() && wrapped->is_object())
    return &*wrapped;
  if (doc.empty()) return nullptr;
  for (const auto& member : doc)
    if (!member.is_object()) return nullptr;
  return &doc;
}

Result<ServerMap> ReadMcpJson(const path& file) {
  auto text = fsx::ReadFileIfExists(file);
  if (text && !*text) text = Fail(platform::PathError("open", file, ENOENT));
  if (!text) return Wrap("read " + file.string(), text.error());
  auto doc = ParseJson(**text);
  if (!doc) return Wrap("parse " + file.string(), doc.error());
  if (!doc->is_object())
    return Wrap("parse " + file.string(), NotAnObject(decode::KindNameOfTree(*doc)));
  const ordered_json* servers = ServerListOf(*doc);
  if (servers == nullptr) return Fail(".mcp.json 缺少 mcpServers 字段: " + file.string());
  ServerMap out;
  for (auto it = servers->begin(); it != servers->end(); ++it) {
    auto server = model::McpServerConfigFromJSON(*it);
    if (!server)
      return Wrap("parse " + file.string(), server.error().Wrap("mcpServers." + Quote(it.key())));
    out[it.key()] = std::move(*server);
  }
  return out;
}

Status RequireTransport(const ServerMap& servers) {
  std::vector<std::string> names;
  for (const auto& [name, server] : servers)
    if (TrimSpace(server.Command).empty() && TrimSpace(server.URL).empty())
      names.push_back("\"" + name + "\"");
  if (names.empty()) return {};
  return Fail("MCP server " + Join(names, "、") +
              " 既没有 command 也没有 url，Agent 无法加载（请在 .mcp.json 中为它填写 command 或 "
              "url）");
}

Status InjectMcpConfig(const path& file, std::string_view name,
                       const model::McpServerConfig& server) {
  auto entry = EncodeJSON(model::ToJSON(server), JsonStyle::kCompact);
  if (!entry) return Wrap("marshal mcp server " + Quote(name), entry.error());
  return InjectEntry(file, name, *entry);
}

Status RestoreMcpEntry(const path& file, std::string_view name, std::string_view entry) {
  // Checked before the file is read: a stash edited by hand must not put
  // something other than a server object into the agent's file.
  if (auto valid = internal::CheckJson(entry); !valid)
    return Wrap("parse mcp server " + Quote(name), valid.error());
  if (!IsObject(entry))
    return Wrap("parse mcp server " + Quote(name), NotAnObject(KindWord(entry)));
  return InjectEntry(file, name, TrimSpace(entry));
}

Status RemoveMcpConfig(const path& file, std::string_view name) {
  return internal::UpdateAgentFile(
      file, [&](const std::optional<std::string>& text) -> Result<std::optional<std::string>> {
        if (!text) return std::nullopt;
        HK_TRY_ASSIGN(auto doc, DecodeAgentFile(file, *text));
        auto servers = DecodeServers(doc);
        if (!servers) return Wrap("parse mcpServers in " + file.string(), servers.error());
        if (servers->erase(std::string(name)) == 0) return std::nullopt;
        return EncodeAgentFile(std::move(doc), *servers);
      });
}

Result<std::optional<model::McpServerConfig>> ReadMcpConfig(const path& file,
                                                            std::string_view name) {
  HK_TRY_ASSIGN(auto entry, ReadMcpEntry(file, name));
  if (!entry) return std::optional<model::McpServerConfig>();
  return std::optional<model::McpServerConfig>(std::move(entry->Config));
}

Result<std::optional<StoredServer>> ReadMcpEntry(const path& file, std::string_view name) {
  using Found = std::optional<StoredServer>;
  auto text = fsx::ReadFileIfExists(file);
  if (!text) return Wrap("read " + file.string(), text.error());
  if (!*text || (*text)->empty()) return Found();
  auto doc = DecodeAgentFile(file, **text);
  if (!doc) return Fail(doc.error());

  auto servers = DecodeServers(*doc);
  if (!servers) return Wrap("parse " + file.string(), servers.error());
  auto entry = servers->find(std::string(name));
  if (entry == servers->end()) return Found();
  auto parsed = ParseJson(entry->second);
  if (!parsed) return Wrap("parse " + file.string(), parsed.error());
  auto server = model::McpServerConfigFromJSON(*parsed);
  if (!server)
    return Wrap("parse " + file.string(), server.error().Wrap("mcpServers." + Quote(name)));
  return Found(StoredServer{std::move(*server), std::string(entry->second), {}});
}

}  // namespace hivekit::mcp
