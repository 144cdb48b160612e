// The publish command's edits to a package's own manifest. Authors keep their
// plugin.json under version control, so a fix rewrites only the one member it
// changes: every other member keeps its place and its value's text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/model.hpp"

namespace hivekit::cli::publish {

// One top-level member: its key and its value's JSON text as it stands.
struct OrderedField {
  std::string Key;
  std::string Raw;
};

// The top-level members of a JSON object in file order, duplicates included.
// Errors: "plugin.json 顶层必须是 JSON object", "plugin.json 顶层 key 不是字符串",
// or the JSON reader's own text.
Result<std::vector<OrderedField>> ParseTopLevelObject(std::string_view text);

// The members as an object indented by two blanks per level, one final line feed.
// Values are re-indented, their tokens otherwise unchanged.
std::string MarshalOrderedObject(const std::vector<OrderedField>& fields);

// `text` with the first member named `key` set to `value`, or with the member
// appended when there is none; the whole object re-written.
Result<std::string> UpdateTopLevelField(std::string_view text, std::string_view key,
                                        const model::ordered_json& value);

// The "author" member as written back: name always, email and url when set.
model::ordered_json AuthorValue(const model::Author& author);

// The path as Claude Code wants a component path: "./" put in front unless it
// is empty, already explicit ("./", "../", "${", "~") or absolute.
std::string ExplicitRelPath(std::string_view path);

}  // namespace hivekit::cli::publish
