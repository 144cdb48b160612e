// mcp: the file work behind MCP resources - reading a resource's own server
// list, filling its root placeholders, adding, reading and removing one named
// server in an agent's JSON file (object "mcpServers") or TOML file (table
// "mcp_servers"), and the stash where a disabled resource's servers wait.
//
// Agents' files belong to other programs: each edit decodes the whole file
// first, changes one entry, keeps every other member as data and replaces the
// file atomically. A file that cannot be decoded is left untouched and the
// edit fails. JSON is re-indented with its top-level members sorted. TOML is
// edited in place: only the lines of the server's own entry change, so the
// user's comments and layout stay; only a file holding its servers in a form
// that lines cannot be cut from is re-serialised (comments are lost; a backup
// of the first original is kept next to it).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/model.hpp"

namespace hivekit::mcp {

using ServerMap = std::map<std::string, model::McpServerConfig>;

// A server as an agent's file holds it. The typed record drops what it has no
// field for (the user's "timeout", "alwaysAllow", Codex's "enabled_tools"...),
// so the entry's own text travels with it, in the file's format; putting that
// text back restores the entry whole.
struct StoredServer {
  model::McpServerConfig Config;
  std::string Json;  // from a JSON file: the entry's object as it stood there
  std::string Toml;  // from a TOML file: the entry's table as a TOML document of its own
};

// One server taken out of an agent's file by `disable`.
struct DisabledMcpEntry {
  std::string Agent;              // "agent"
  std::string Scope;              // "scope": where the server was configured
  std::string ServerName;         // "serverName": the key it stood under
  model::McpServerConfig Config;  // "config": as it was in the agent's file
  // "entry" and "tomlEntry": the entry whole (StoredServer). Stashes written
  // before entries were kept have neither; enable then writes Config.
  std::string Json;
  std::string Toml;
};

// The servers of one disabled resource (~/.hivekit/disabled/<name>.json).
struct DisabledMcpStash {
  std::string Name;                       // "name"
  std::vector<DisabledMcpEntry> Entries;  // "entries"
};

// --- a resource's server list ---

// The servers of a resource's parsed server list: its "mcpServers" object, or,
// as Claude Code also reads the file, the document itself when each of its
// members is an object (servers listed at the top level). The wrapped form wins
// when both could apply; null when neither does.
const nlohmann::ordered_json* ServerListOf(const nlohmann::ordered_json& doc);

// The servers of a resource's server list file (ServerListOf). Errors: "read <path>: ...",
// "parse <path>: ...", ".mcp.json 缺少 mcpServers 字段: <path>".
Result<ServerMap> ReadMcpJson(const std::filesystem::path& path);

// Refuses servers that no agent could start: neither a command nor a URL
// (placeholders never empty a value, so filled or not makes no difference).
// Claude Code skips such an entry, Codex refuses its whole file. Error naming
// every such server: "MCP server "a"、"b" 既没有 command 也没有 url，..."
Status RequireTransport(const ServerMap& servers);

// The definition with every "${CLAUDE_PLUGIN_ROOT}" and "${CLAUDE_PLUGIN_DATA}" in
// command, args, env values, url and header values replaced by `root`.
model::McpServerConfig ReplacePlaceholders(std::string_view root,
                                           const model::McpServerConfig& server);

// --- agents' JSON files ("mcpServers") ---

// Adds or replaces the server; a missing file is created.
Status InjectMcpConfig(const std::filesystem::path& path, std::string_view name,
                       const model::McpServerConfig& server);
// Removes the server; a missing file or server writes nothing and is no error.
Status RemoveMcpConfig(const std::filesystem::path& path, std::string_view name);
// The server's definition, or nullopt when the file or the server is missing.
Result<std::optional<model::McpServerConfig>> ReadMcpConfig(const std::filesystem::path& path,
                                                            std::string_view name);
// The same with the entry's text (StoredServer::Json).
Result<std::optional<StoredServer>> ReadMcpEntry(const std::filesystem::path& path,
                                                 std::string_view name);
// Adds or replaces the server with `entry`, a JSON object's text, written as it
// is (re-indented only).
Status RestoreMcpEntry(const std::filesystem::path& path, std::string_view name,
                       std::string_view entry);

// --- agents' TOML files ("mcp_servers", Codex) ---

// Adds or replaces the server in the form Codex reads (lower-case keys, the
// transport's own keys only, empty values left out) as the table
// [mcp_servers.<name>]: where the server stood, else after the last of the
// servers, else at the end of the file. Every other byte stays. When the file
// must be rewritten whole instead ("mcp_servers" written as one inline value or
// not a table), the first such write keeps its text as "<path>.hivekit.bak" and a
// commented file gets a notice on standard error on every such write.
// Error "edit <path> in place: ..." when the edited text would not read back as
// meant (nothing is written).
Status InjectTomlMcpServer(const std::filesystem::path& path, std::string_view name,
                           const model::McpServerConfig& server);
// Removes the server's lines (and an [mcp_servers] header left empty), or
// rewrites as for an inject.
Status RemoveTomlMcpServer(const std::filesystem::path& path, std::string_view name);
// The server's definition (keys matched without regard to case), or nullopt.
Result<std::optional<model::McpServerConfig>> ReadTomlMcpServer(const std::filesystem::path& path,
                                                                std::string_view name);
// The same with the entry's table as a TOML document (StoredServer::Toml).
Result<std::optional<StoredServer>> ReadTomlMcpEntry(const std::filesystem::path& path,
                                                     std::string_view name);
// Adds or replaces the server with the table that `entry`, a TOML document,
// holds, every key and value as they are; backup and notice as for an inject.
Status RestoreTomlMcpEntry(const std::filesystem::path& path, std::string_view name,
                           std::string_view entry);

// --- the disabled-server stash ---

// The stash file of a resource: ~/.hivekit/disabled/<name with / \ : as __>.json.
Result<std::filesystem::path> DisabledMcpPath(std::string_view resource);
// Writes (replaces) the stash atomically, owner-only.
Status SaveDisabledMcp(std::string_view resource, const std::vector<DisabledMcpEntry>& entries);
// The stash, or nullopt when there is none.
Result<std::optional<DisabledMcpStash>> LoadDisabledMcp(std::string_view resource);
// Deletes the stash; a missing one is no error.
Status DropDisabledMcp(std::string_view resource);
// Changes the stash on what it holds now, under its lock, so that a disable or
// enable of the same resource from another project cannot slip in between:
// `change` gets the entries (none when there is no stash or it cannot be read)
// and returns those to keep; none left deletes the stash. Errors: the lock's,
// SaveDisabledMcp's, DropDisabledMcp's.
Status UpdateDisabledMcp(
    std::string_view resource,
    const std::function<std::vector<DisabledMcpEntry>(std::vector<DisabledMcpEntry>)>& change);

}  // namespace hivekit::mcp
