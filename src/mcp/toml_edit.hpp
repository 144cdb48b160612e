// Line-wise edits of one server in a TOML text (Codex's config.toml), so that
// the user's comments, blank lines, key order and quoting outside that server
// survive. The lines that hold the server are cut; a new entry goes where the
// old one stood, or after the last of the servers. Not part of the package
// interface: the caller parses the result and compares it with what it meant
// to write before anything reaches the disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hivekit::mcp::tomledit {

// The text without the server `name`: its tables ([mcp_servers.<name>] and
// every table below it) with the comments inside them, and its keys written
// elsewhere (`<name> = { ... }` or `<name>.command = ...` under
// [mcp_servers], `mcp_servers.<name>.command = ...` at the top). With
// `drop_empty` an [mcp_servers] header left without keys goes too.
// nullopt when the text holds the servers in a form that cannot be cut line
// by line ("mcp_servers" as one value, an array [[mcp_servers]], syntax the
// scanner does not know).
std::optional<std::string> RemoveServer(std::string_view text, std::string_view name,
                                        bool drop_empty);

// The text with the server `name` replaced by `entry`, or with `entry` added.
// `entry` is the server's tables as TOML text, each header under
// [mcp_servers.<name>], with "\n" line breaks (they become the file's own).
// A server that had a table of its own is replaced where that table stood; one
// held only in keys elsewhere is cut, and the entry goes at the end of the
// table that held those keys; a new server goes after the last table of the
// servers, or at the end of the file when there is none. nullopt as for
// RemoveServer.
std::optional<std::string> PutServer(std::string_view text, std::string_view name,
                                     std::string_view entry);

}  // namespace hivekit::mcp::tomledit
