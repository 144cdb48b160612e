// tomlx: other programs' TOML text, read and written. toml++ 3.3's tables of
// Unicode whitespace have holes: asked whether some non-ASCII characters (most
// of Latin-1 to Cyrillic, parts of CJK punctuation, the Specials block) are
// whitespace, it reaches code it marks unreachable, which is undefined
// behaviour. That happens only outside strings and comments (where TOML allows
// no such character anyway; a quote inside a value that begins with a digit or
// a sign opens no string for toml++), after a backslash in a multi-line basic
// string, and at the first character after a line-ending backslash. Every file
// of another program's that hivekit parses as TOML goes through Prepare first.
// A document is written back by Encode; tomlx/edit.hpp changes one entry of a
// table line by line instead, keeping every other byte.
#pragma once

#include <toml++/toml.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace hivekit::tomlx {

// The text to hand to toml++: the same TOML document. A character that may
// begin a line continuation's text is written as its \u escape (the same
// string). Refused, with the line of the character, is what TOML does not
// allow: a non-ASCII character outside strings and comments, or a backslash
// followed by one. The error reads like toml++'s own.
Result<std::string> Prepare(std::string_view text);

// The document `text` holds, prepared and parsed; `source` names it in
// toml++'s records. Error: Prepare's refusal or "toml: line <n>: <reason>".
Result<toml::table> Parse(std::string_view text, std::string_view source = {});

// The text of `doc` with one final line break, refused unless it reads back
// ("marshal toml: ..."): a file its program cannot read must never replace
// one it can. Keys and strings are quoted only where TOML requires.
Result<std::string> Encode(const toml::table& doc);

// Value equality where a NaN equals a NaN (toml++'s own == says it does not)
// and a date's text is its value.
bool Same(const toml::node& a, const toml::node& b);

}  // namespace hivekit::tomlx
