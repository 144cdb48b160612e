/*
 * Formats, trims, splits, joins and quotes text, and reads switches from the environment and
 * options from an argument list. The functions share no state. Blanks and letter case are tested
 * on bytes with fixed ranges, so the C locale plays no part in those results. Trimming returns a
 * view into the caller's text, which must outlive it, while the functions that build text return
 * strings of their own. Quoting walks its input one code point at a time through DecodeRune and
 * uses the formatter for its numeric escapes.
 */
#include "base/strings.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "base/utf8.hpp"

namespace hivekit {

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The first pass writes nothing and just measures. It uses up the copy, since a va_list may not
  // be read again after vsnprintf has walked it; `args` is kept for the second pass.
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  // A negative count (a formatting error) and a zero count both give an empty string.
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    // The size passed is one more than the string's length because vsnprintf also writes a
    // terminating zero, which lands on the string's own terminator.
    std::vsnprintf(out.data(), out.size() + 1, format, args);
  }
  va_end(args);
  return out;
}

namespace {
// Length of a trailing or leading Unicode blank that is not ASCII, in bytes.
bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
// Returns how many bytes to drop, with 0 meaning no blank, which is what ends TrimSpace's loops.
// The two non-ASCII blanks are the byte pairs C2 85 (U+0085) and C2 A0 (U+00A0).
size_t LeadingBlank(std::string_view s) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(static_cast<unsigned char>(s[0]))) return 1;
  if (s.size() >= 2 && static_cast<unsigned char>(s[0]) == 0xC2 &&
      (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0))
    return 2;
  return 0;
}
size_t TrailingBlank(std::string_view s) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(static_cast<unsigned char>(s.back()))) return 1;
  // The lead byte has to be checked too: 0xA0 alone may end another character, as in "à" (C3 A0),
  // and dropping it would leave broken UTF-8.
  if (s.size() >= 2 && static_cast<unsigned char>(s[s.size() - 2]) == 0xC2 &&
      (static_cast<unsigned char>(s.back()) == 0x85 ||
       static_cast<unsigned char>(s.back()) == 0xA0))
    return 2;
  return 0;
}
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = LeadingBlank(s)) s.remove_prefix(n);
  while (size_t n = TrailingBlank(s)) s.remove_suffix(n);
  return s;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  // Bytes above ASCII fail the range test and stay as they are, so UTF-8 text remains intact.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// N separators give N+1 parts, empty ones included: "a,,b" gives "a", "", "b", and an empty text
// gives one empty part. After a trailing separator `start` equals the size, which substr still
// accepts, yielding a last empty part.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool EnvTruthy(std::string_view value) {
  std::string v = ToLowerAscii(TrimSpace(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  // Building a std::string from a null pointer is undefined, so an unset variable is turned into
  // an empty string here.
  return v ? std::string(v) : std::string();
}

namespace {

// Characters Go's strconv.IsPrint rejects that a name could use to hide itself:
// controls, format characters, spaces other than the ASCII blank, and the
// noncharacters U+FFFE/U+FFFF. (Go also rejects unassigned and private-use code
// points; those need the full Unicode tables and are left as they are.)
bool Invisible(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0xa0) || cp == 0xad || cp == 0x61c || cp == 0x1680 ||
         cp == 0x180e || (cp >= 0x2000 && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202f) ||
         (cp >= 0x205f && cp <= 0x206f) || cp == 0x3000 || cp == 0xfeff ||
         (cp >= 0xfff9 && cp <= 0xfffb) || cp == 0xfffe || cp == 0xffff ||
         (cp >= 0xe0000 && cp <= 0xe007f);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    Rune r = DecodeRune(s.substr(i));
    // The text is not empty inside the loop, so Length 0 means an invalid byte. One byte is
    // written as \xNN and skipped, and decoding resumes at the next.
    if (r.Length == 0) {
      out += Sprintf("\\x%02x", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (r.Value) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (!Invisible(r.Value)) {
          out.append(s.substr(i, r.Length));
        } else if (r.Value < 0x80) {
          out += Sprintf("\\x%02x", static_cast<unsigned>(r.Value));
        } else if (r.Value < 0x10000) {
          out += Sprintf("\\u%04x", static_cast<unsigned>(r.Value));
        } else {
          out += Sprintf("\\U%08x", static_cast<unsigned>(r.Value));
        }
    }
    i += r.Length;
  }
  out += '"';
  return out;
}

std::optional<std::string> OptionArg(std::span<const std::string> args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    std::string_view value;
    // The '=' test keeps "--name" from matching "--names=x", and the size test before it keeps the
    // index in range. A bare name as the last argument matches neither form.
    if (a == name && i + 1 < args.size())
      value = args[i + 1];
    else if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=')
      value = a.substr(name.size() + 1);
    // An empty value does not end the search: "--name=" followed by "--name=x" gives "x".
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

}  // namespace hivekit
