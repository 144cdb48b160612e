// tomlx: TOML text made safe for toml++ before it parses it. toml++ 3.3's
// tables of Unicode whitespace have holes: asked whether some non-ASCII
// characters (most of Latin-1 to Cyrillic, parts of CJK punctuation, the
// Specials block) are whitespace, it reaches code it marks unreachable, which
// is undefined behaviour. That happens only outside strings and comments
// (where TOML allows no such character anyway), after a backslash in a
// multi-line basic string, and at the first character after a line-ending
// backslash. Every file of another program's that hivekit parses as TOML goes
// through Prepare first.
#pragma once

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

}  // namespace hivekit::tomlx
