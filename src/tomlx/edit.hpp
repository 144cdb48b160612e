// tomlx: line-wise edits of one entry of a table in a TOML text (the servers
// of Codex's config.toml), so that the user's comments, blank lines, key order
// and quoting outside that entry survive. The lines that hold the entry are
// cut; a new one goes where the old one stood, or after the last of the
// table's entries. The caller parses the result and compares it with what it
// meant to write before anything reaches the disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hivekit::tomlx {

// The text without the entry `name` of the table `table`: its tables
// ([<table>.<name>] and every table below it) with the comments inside them,
// and its keys written elsewhere (`<name> = { ... }` or `<name>.command = ...`
// under [<table>], `<table>.<name>.command = ...` at the top). With
// `drop_empty` a [<table>] header left without keys goes too. nullopt when the
// text holds the table in a form that cannot be cut line by line (`<table>` as
// one value, an array [[<table>]], syntax the scanner does not know).
std::optional<std::string> RemoveEntry(std::string_view text, std::string_view table,
                                       std::string_view name, bool drop_empty);

// The text with the entry `name` of `table` replaced by `entry`, or with
// `entry` added. `entry` is the entry's tables as TOML text, each header under
// [<table>.<name>], with "\n" line breaks (they become the file's own). An
// entry that had a table of its own is replaced where that table stood; one
// held only in keys elsewhere is cut, and the new text goes at the end of the
// table that held those keys; a new entry goes after the last table of
// `table`'s entries, or at the end of the file when there is none. nullopt as
// for RemoveEntry.
std::optional<std::string> PutEntry(std::string_view text, std::string_view table,
                                    std::string_view name, std::string_view entry);

}  // namespace hivekit::tomlx
