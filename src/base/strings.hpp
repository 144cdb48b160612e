// Small string helpers shared by every package (g++ 12 has no <format>).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hivekit {

// printf-style formatting into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Blanks in the sense of Go's TrimSpace: ASCII white space and U+0085, U+00A0.
std::string_view TrimSpace(std::string_view s);
std::string ToLowerAscii(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view part);
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// `s` in double quotes the way Go's strconv.Quote (%q) writes it: quotes,
// backslashes, control and invisible characters escaped, invalid UTF-8 bytes
// as \xNN, so a name in a message cannot hide or fake what it contains.
std::string Quote(std::string_view s);

// True for "1", "on", "yes", "true" (case-insensitive, trimmed): how boolean
// switches in the environment are read.
bool EnvTruthy(std::string_view value);
// The environment variable's value, or empty when unset.
std::string Getenv(const char* name);

// The first non-empty value of the option `name` ("--name V" or "--name=V")
// among a command's arguments, or nullopt: an empty value counts as not given.
std::optional<std::string> OptionArg(std::span<const std::string> args, std::string_view name);

}  // namespace hivekit
