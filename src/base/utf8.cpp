/*
 * Decodes and encodes UTF-8, and builds on that to escape, count, cut and measure text. The
 * functions that walk a text take code points from DecodeRune, some handling ASCII bytes
 * themselves first. They all treat Length 0 as one bad byte and step over it alone; without that
 * step their loops would not end. What a bad byte turns into differs: an escape, a count of one, a
 * replacement character or one column.
 */
#include "base/utf8.hpp"

#include "base/printable.hpp"

namespace hivekit {

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {};
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t value = 0;
  // The second byte's range is narrowed where it would otherwise let an
  // overlong form, a surrogate or a value above U+10FFFF through.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms. Continuation bytes (80 to
  // BF) and F5 upwards reach the last branch and are refused as lead bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  // The length test must come first, since a sequence cut off at the end of the text has no byte
  // to read. The second byte is held to the narrowed range: E0 80 80 (overlong) and ED A0 80 (a
  // surrogate) fail here.
  if (s.size() < len || byte(1) < lo || byte(1) > hi) return {};
  for (std::size_t i = 1; i < len; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return {};
    // Each continuation byte adds six bits: for E2 82 AC the value goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (byte(i) & 0x3F);
  }
  return {value, len};
}

std::string EscapeControls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  auto escape = [&](const char* prefix, unsigned value, int digits) {
    out += prefix;
    // Writes a fixed number of hex digits, highest first: 0x9B with four digits gives 009b.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
  };
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s.front());
    std::size_t len = 1;
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F)
        escape("\\x", b, 2);
      else
        out += static_cast<char>(b);
    } else if (Rune r = DecodeRune(s); r.Length == 0) {
      escape("\\x", b, 2);
    } else {
      len = r.Length;
      // A valid sequence that starts above ASCII decodes to at least 0x80, so this one comparison
      // picks out just the C1 controls, 0x80 to 0x9F.
      if (r.Value <= 0x9F)
        escape("\\u", static_cast<unsigned>(r.Value), 4);
      else
        out.append(s.substr(0, len));
    }
    s.remove_prefix(len);
  }
  return out;
}

// Applies the same tests as EscapeControls but stops at the first hit and builds no text. The two
// must be changed together, or a text could pass here and still be altered there.
bool HasControls(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    if (r.Length == 0 || r.Value <= 0x9F) return true;
    i += r.Length;
  }
  return false;
}

std::string JoinEscaped(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    // Compares addresses, not contents, to find the first element, so a later line equal to the
    // first still gets its line feed.
    if (&line != lines.data()) out += '\n';
    out += EscapeControls(line);
  }
  return out;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    // ASCII needs no decoding: most text counted here is plain.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = DecodeRune(s.substr(i)).Length;
    i += len == 0 ? 1 : len;
  }
  return n;
}

std::string FirstRunes(std::string_view s, std::size_t n) {
  // Counting first lets a text within the limit come back byte for byte, bad bytes included. For
  // the bytes 61 FF 62, a limit of 3 returns them unchanged, while a limit of 2 gives "a" and
  // U+FFFD.
  if (RuneCount(s) <= n) return std::string(s);
  std::string out;
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < s.size(); ++count) {
    std::size_t len = DecodeRune(s.substr(i)).Length;
    if (len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += 1;
    }
  }
  return out;
}

// The reverse of DecodeRune, without its checks. The lead byte takes the top bits and each further
// byte six more: 0x20AC is written as E2 82 AC.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

bool Wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

}  // namespace

std::size_t TerminalColumns(std::string_view s) {
  std::size_t columns = 0;
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    std::size_t length = r.Length == 0 ? 1 : r.Length;
    // Characters of no width, such as combining marks, have no case of their own and count as one
    // column.
    columns += r.Length != 0 && Wide(r.Value) ? 2 : 1;
    s.remove_prefix(length);
  }
  return columns;
}

}  // namespace hivekit
