// UTF-8 decoding and encoding shared by the JSON writers and the message quoting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hivekit {

// A code point and the number of bytes it took.
struct Rune {
  char32_t Value = 0;
  std::size_t Length = 0;
};

// The code point at the front of `s`; Length 0 when `s` is empty or does not
// start with a valid sequence. Same acceptance as Go's utf8.DecodeRuneInString:
// no overlong forms, no surrogates, nothing above U+10FFFF.
Rune DecodeRune(std::string_view s);

// The number of code points in `s`; a byte that does not start a valid sequence
// counts as one (as Go's utf8.RuneCountInString).
std::size_t RuneCount(std::string_view s);

// The first `n` code points of `s` (all of `s`, unchanged, when it has no
// more), as a limit stated in code points cuts it; a byte that is not valid
// UTF-8 counts as one code point and becomes U+FFFD in the kept part.
std::string FirstRunes(std::string_view s, std::size_t n);

// The columns `s` takes on a terminal: two for an East Asian wide or
// fullwidth character, one for any other (and for a byte that is not valid UTF-8).
std::size_t TerminalColumns(std::string_view s);

// Appends the UTF-8 form of the code point `r`, which the caller has checked is
// one (at most U+10FFFF, not a surrogate).
void AppendRune(std::string& out, char32_t r);

}  // namespace hivekit
