// base: text written by others, made safe to show on a terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hivekit {

// `s` for a terminal: C0 controls (tab and line feed included) and DEL as
// "\x1b", C1 controls as "\u009b", and bytes that are not UTF-8 as "\x9b" (a
// terminal in 8-bit mode reads a lone 0x9b as a control sequence). Text
// written by others - registry entries, shared lock files, manifests - goes
// through it before it reaches human-readable output, so it cannot move the
// cursor, recolour or retitle the terminal, or fake lines of its own.
std::string EscapeControls(std::string_view s);

// True when EscapeControls would change `s`: it holds a control character or a
// byte that is not UTF-8. Such a text is no name (of a resource, a skill, a
// server) this program takes on.
bool HasControls(std::string_view s);

// `lines` for a terminal, joined by line feeds: each one escaped whole, so a
// line break inside one (a name, a server's reply) cannot start a line of its
// own.
std::string JoinEscaped(const std::vector<std::string>& lines);

}  // namespace hivekit
