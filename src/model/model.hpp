// model: the plain records every package exchanges - the resource manifest
// (plugin.json), index entries, the lock file's records and MCP server
// definitions - with their JSON forms. No behaviour beyond the JSON
// conversions and MergeTags.
//
// JSON forms: `ToJSON(x)` gives the record as an ordered_json value with the
// record's key order and omit-when-empty rules; `ParseX(text)` reads the
// record from JSON text; `XFromJSON(value)` reads it from a parsed value.
// Readers fail like a typed decoder: a member of the wrong JSON type is an
// error, unknown members are ignored, null leaves a field at its zero value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/jsonstyle.hpp"
#include "model/result.hpp"

namespace hivekit::model {

using ordered_json = nlohmann::ordered_json;

// Scope: where agents' folders are. Default "user".
inline constexpr char kScopeUser[] = "user";
inline constexpr char kScopeProject[] = "project";

// InstallMode: how an agent folder holds a resource.
inline constexpr char kInstallModeSymlink[] = "symlink";
inline constexpr char kInstallModeCopy[] = "copy";

// ResourceType.
inline constexpr char kResourceTypeSkill[] = "skill";
inline constexpr char kResourceTypePlugin[] = "plugin";
inline constexpr char kResourceTypeMcp[] = "mcp";

// Display label of a resource type for listings ("Skills", "Claude Plugins",
// "MCP Servers"); the type text itself for anything else.
std::string ResourceTypeLabel(std::string_view type);

// LockSource::Type of a resource installed from the registry server.
inline constexpr char kLockSourceServer[] = "server";

// The version a newly created lock file gets.
inline constexpr int kLockFileVersion = 2;

struct Author {
  std::string Name;   // "name"
  std::string Email;  // "email", omitted when empty
  std::string URL;    // "url", omitted when empty
  bool operator==(const Author&) const = default;
};

// One configurable value that an MCP resource asks for. Unset and false differ.
struct UserConfigEntry {
  std::string Description;        // "description", omitted when empty
  std::optional<bool> Sensitive;  // "sensitive", omitted when unset
  std::optional<bool> Required;   // "required", omitted when unset
  std::string Default;            // "default", omitted when empty
  bool operator==(const UserConfigEntry&) const = default;
};

// A manifest value that may be a string, a list or an object. It keeps the
// JSON text exactly as read (blanks around it trimmed) so that writing the
// manifest back reproduces it byte for byte.
class FlexField {
 public:
  enum class Kind { kAbsent = 0, kString = 1, kList = 2, kObject = 3 };

  FlexField() = default;
  // Reads JSON text: empty or null gives an absent field; a string, list or
  // object is kept; anything else fails with "unexpected FlexField json: <text>".
  static Result<FlexField> FromRaw(std::string_view raw);
  // A string field holding `path` (JSON-quoted).
  static FlexField FromString(std::string_view path);
  // A list field holding `items`.
  static FlexField FromStrings(const std::vector<std::string>& items);

  Kind kind() const { return kind_; }
  // The kept JSON text (empty when absent).
  const std::string& Raw() const { return raw_; }
  // The JSON text to write: the kept text, or "null" when absent.
  std::string_view MarshalText() const;

  bool IsPresent() const { return kind_ != Kind::kAbsent; }
  bool IsArray() const { return kind_ == Kind::kList; }
  // The string, or the first element of a list of strings; empty otherwise
  // (also for an empty list or a list holding anything but strings).
  std::string FirstPath() const;
  // The string as a one-element list, or the list of strings; empty otherwise.
  std::vector<std::string> Strings() const;

  bool operator==(const FlexField&) const = default;

 private:
  std::string raw_;
  Kind kind_ = Kind::kAbsent;
};

// The manifest .claude-plugin/plugin.json; fields in key order.
struct PluginJson {
  std::string Name;                                   // "name"
  std::string Version;                                // "version"
  std::string Description;                            // "description"
  model::Author Author;                               // "author", always written as an object
  std::vector<std::string> Tags;                      // "tags", omitted when empty
  std::vector<std::string> Keywords;                  // "keywords", omitted when empty
  FlexField Skills;                                   // "skills" (null when absent)
  FlexField Commands;                                 // "commands"
  FlexField Agents;                                   // "agents"
  FlexField Hooks;                                    // "hooks"
  FlexField McpServers;                               // "mcpServers"
  std::map<std::string, UserConfigEntry> UserConfig;  // "userConfig", omitted when empty
  std::string Category;                               // "category", omitted when empty
  bool operator==(const PluginJson&) const = default;
};

// Where an index entry's content comes from: a JSON string or an object.
struct SourceRef {
  std::string Str;        // the whole reference when given as a JSON string
  std::string Source;     // "source", always written in the object form
  std::string Repo;       // "repo", omitted when empty
  std::string URL;        // "url", omitted when empty
  std::string Ref;        // "ref", omitted when empty
  std::string Path;       // "path", omitted when empty
  std::string Package;    // "package", omitted when empty
  bool IsObject = false;  // which form was read and is to be written
  bool operator==(const SourceRef&) const = default;
};

// One entry of the resource index or of a server listing; fields in key order.
struct MarketplaceEntry {
  std::string Name;                     // "name"
  std::string Description;              // "description"
  SourceRef Source;                     // "source"
  std::string Type;                     // "type", omitted when empty
  std::string Version;                  // "version", omitted when empty
  std::optional<model::Author> Author;  // "author", omitted when absent
  std::string Category;                 // "category", omitted when empty
  std::vector<std::string> Keywords;    // "keywords", omitted when empty
  std::int64_t DownloadCount = 0;       // "downloadCount", omitted when zero
  std::int64_t UpdatedAt = 0;           // "updatedAt", omitted when zero
  bool CanEdit = false;                 // "canEdit", omitted when false
  bool operator==(const MarketplaceEntry&) const = default;
};

// Where an installed resource came from.
struct LockSource {
  std::string Type;  // "type": github, git, url, relative, local or server
  std::string Repo;  // "repo", omitted when empty
  std::string URL;   // "url", omitted when empty
  std::string Path;  // "path", omitted when empty: the folder below an index or git source
  std::string Ref;   // "ref", omitted when empty
  // "plugin", omitted when empty: the plugin of a Claude Code marketplace that
  // the source holds (the source then names the marketplace)
  std::string Plugin{};
  // "commit", omitted when empty: the commit a git source was at when it was
  // fetched, against which the remote's is compared
  std::string Commit{};
  bool operator==(const LockSource&) const = default;
};

// One agent that holds a resource.
struct AgentInstallation {
  std::string Agent;                           // "agent"
  std::string Mode;                            // "mode"
  std::string Scope;                           // "scope": the scope actually used
  std::string RequestedScope;                  // "requestedScope", omitted when empty
  bool Disabled = false;                       // "disabled", omitted when false
  std::string PluginID;                        // "pluginId", omitted when empty
  std::string Marketplace;                     // "marketplace", omitted when empty
  std::vector<std::string> DisabledSubSkills;  // "disabledSubSkills", omitted when empty
  bool operator==(const AgentInstallation&) const = default;
};

// One installed resource; fields in key order.
struct LockEntry {
  std::string Type;                              // "type"
  std::string Version;                           // "version"
  LockSource Source;                             // "source"
  std::string Integrity;                         // "integrity"
  std::vector<AgentInstallation> Installations;  // "installations"
  std::string InstalledAt;                       // "installedAt"
  std::string UpdatedAt;                         // "updatedAt"
  std::vector<std::string> McpServerNames;       // "mcpServerNames", omitted when empty
  std::vector<std::string> SubSkills;            // "subSkills", omitted when empty
  bool Disabled = false;                         // "disabled", omitted when false
  bool operator==(const LockEntry&) const = default;
};

struct LockFile {
  int Version = kLockFileVersion;              // "version"
  std::map<std::string, LockEntry> Resources;  // "resources", ascending byte order
  // The names under "resources" in file order as read; never written.
  std::vector<std::string> Order;
  bool operator==(const LockFile&) const = default;
};

// What the short listing shows of one resource of a lock file. The views are
// valid during the call that hands the row over.
struct LockListingRow {
  std::string_view Name;
  std::string_view Type;
  std::string_view Version;
  bool Disabled = false;
  std::span<const std::string_view> Agents;          // of the installations, in order
  std::span<const std::string_view> DisabledAgents;  // of the disabled ones, in order
};
using LockListingVisitor = std::function<void(const LockListingRow&)>;

// The rows of a lock file straight from its text, in file order, without
// building its records: for a large file several times faster than
// ParseLockFile. Returns false when the text is not in the plain form such a
// scan can settle alone - a repeated resource name, a null or mistyped
// member, an escaped member name, bad JSON -, possibly after some rows were
// given: the caller drops them and lets ParseLockFile decide (and word any
// error). When it returns true the rows are those ListLockFile gives for
// ParseLockFile(text).
bool ScanLockListing(std::string_view text, const LockListingVisitor& row);

// The rows of a parsed lock file: Order first (each name once), then any names
// Order lacks, ascending.
void ListLockFile(const LockFile& lf, const LockListingVisitor& row);

// One MCP server as written into agents' configuration files.
struct McpServerConfig {
  std::string Type;                             // "type", omitted when empty
  std::string Command;                          // "command", omitted when empty
  std::vector<std::string> Args;                // "args", omitted when empty
  std::map<std::string, std::string> Env;       // "env", omitted when empty
  std::string URL;                              // "url", omitted when empty
  std::map<std::string, std::string> Headers;   // "headers", omitted when empty
  std::map<std::string, nlohmann::json> OAuth;  // "oauth", omitted when empty; passed through
  bool operator==(const McpServerConfig&) const = default;
};

// One list from several: elements trimmed of blanks, empty and repeated
// elements skipped, first occurrences kept in order, lists in the order given.
std::vector<std::string> MergeTags(const std::vector<std::vector<std::string>>& lists);

// --- JSON forms ---

// The record as a JSON value, keys in the record's order, empty members left
// out as the record says. FlexFields are parsed into the value (absent -> null).
ordered_json ToJSON(const Author& v);
ordered_json ToJSON(const UserConfigEntry& v);
ordered_json ToJSON(const FlexField& v);
ordered_json ToJSON(const PluginJson& v);
ordered_json ToJSON(const SourceRef& v);
ordered_json ToJSON(const MarketplaceEntry& v);
ordered_json ToJSON(const LockSource& v);
ordered_json ToJSON(const AgentInstallation& v);
ordered_json ToJSON(const LockEntry& v);
ordered_json ToJSON(const LockFile& v);  // {"version", "resources"}
ordered_json ToJSON(const McpServerConfig& v);

// The manifest as JSON text with each present FlexField's kept text spliced in
// unchanged and absent ones as null, laid out in `style`.
std::string MarshalPluginJson(const PluginJson& v, JsonStyle style);

// Readers from JSON text. Errors carry the JSON reader's text; a bad FlexField
// gives "unexpected FlexField json: <text>", a bad SourceRef object
// "invalid source ref: <cause>".
Result<PluginJson> ParsePluginJson(std::string_view text);
Result<FlexField> ParseFlexField(std::string_view text);
Result<SourceRef> ParseSourceRef(std::string_view text);
Result<MarketplaceEntry> ParseMarketplaceEntry(std::string_view text);
Result<LockEntry> ParseLockEntry(std::string_view text);
// Order is filled from the file order of "resources"; a missing or null
// "resources" gives an empty map.
Result<LockFile> ParseLockFile(std::string_view text);
Result<McpServerConfig> ParseMcpServerConfig(std::string_view text);

// Readers from an already parsed value (same rules as the text readers).
Result<PluginJson> PluginJsonFromJSON(const ordered_json& v);
Result<SourceRef> SourceRefFromJSON(const ordered_json& v);
Result<MarketplaceEntry> MarketplaceEntryFromJSON(const ordered_json& v);
Result<LockEntry> LockEntryFromJSON(const ordered_json& v);
Result<McpServerConfig> McpServerConfigFromJSON(const ordered_json& v);

// The lock file's text: indented by two blanks, resources in ascending byte
// order of their names, "<", ">", "&" escaped, one final line feed.
std::string MarshalLockFile(const LockFile& v);

// nlohmann conversions, so records drop into ordered_json values
// (`ordered_json j = entry;`). Reading back goes through the Result readers.
void to_json(ordered_json& j, const Author& v);
void to_json(ordered_json& j, const UserConfigEntry& v);
void to_json(ordered_json& j, const FlexField& v);
void to_json(ordered_json& j, const PluginJson& v);
void to_json(ordered_json& j, const SourceRef& v);
void to_json(ordered_json& j, const MarketplaceEntry& v);
void to_json(ordered_json& j, const LockSource& v);
void to_json(ordered_json& j, const AgentInstallation& v);
void to_json(ordered_json& j, const LockEntry& v);
void to_json(ordered_json& j, const LockFile& v);
void to_json(ordered_json& j, const McpServerConfig& v);

}  // namespace hivekit::model
