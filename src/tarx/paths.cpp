#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/strings.hpp"
#include "tarx/internal.hpp"

namespace hivekit::tarx::internal {

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  // Linux releases the descriptor even when close fails; never retry it.
  int rc = close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb; the root cannot
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

Result<std::string> SafeJoin(const std::string& dest, std::string_view name) {
  if (name.empty()) return Fail("tar 条目名为空");
  std::string clean = CleanPath(name);
  if (clean.front() == '/' || name.front() == '/')
    return Fail(Sprintf("tar 含绝对路径条目 %s,拒绝解压", Quote(name).c_str()));
  std::string joined = CleanPath(dest + "/" + clean);
  bool inside = joined == dest || dest == "/" || StartsWith(joined, dest + "/");
  if (!inside)
    return Fail(Sprintf("tar 条目 %s 越过解压目录,拒绝解压(路径穿越)", Quote(name).c_str()));
  return joined;
}

namespace {

// Length of the valid UTF-8 sequence at the start of `s` and its code point,
// or 0 when the first byte does not start one.
size_t DecodeUtf8(std::string_view s, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(0);
  size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    len = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

// Characters that print nothing visible (controls, format characters, and
// spaces other than the ASCII blank) are escaped so a name cannot hide itself.
bool Invisible(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0xa0) || cp == 0xad || cp == 0x61c || cp == 0x1680 ||
         cp == 0x180e || (cp >= 0x2000 && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202f) ||
         (cp >= 0x205f && cp <= 0x206f) || cp == 0x3000 || cp == 0xfeff ||
         (cp >= 0xfff9 && cp <= 0xfffb) || cp == 0xfffe || cp == 0xffff;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    size_t len = DecodeUtf8(s.substr(i), cp);
    if (len == 0) {
      out += Sprintf("\\x%02x", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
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
        if (!Invisible(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          out += Sprintf("\\x%02x", static_cast<unsigned>(cp));
        } else if (cp < 0x10000) {
          out += Sprintf("\\u%04x", static_cast<unsigned>(cp));
        } else {
          out += Sprintf("\\U%08x", static_cast<unsigned>(cp));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace hivekit::tarx::internal
