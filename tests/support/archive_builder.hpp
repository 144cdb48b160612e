// Builds archives byte by byte for tests: tar (ustar headers, optional pax
// names), gzip and zip. Written by hand rather than with an archive library so
// a test can state what a hostile archive declares (a size it does not carry, a
// link, an escaping name) without any library second-guessing it. Header only.
//
//   std::string tgz = Gzip(Tar({TarFile("a/b.txt", "hi"), TarLink("l", "b.txt")}));
//   std::string zip = Zip({ZipFile("x.txt", "hi"), ZipFile("big", "").Declared(1 << 30)});
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hivekit::testsupport {

inline std::uint32_t Crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xffffffffu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

namespace archive_detail {

inline void PutLE(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline void PutOctal(std::string& block, size_t at, size_t width, std::uint64_t v) {
  // width - 1 digits and a NUL, the classic form every reader accepts.
  for (size_t i = width - 1; i-- > 0; v >>= 3) block[at + i] = static_cast<char>('0' + (v & 7));
  block[at + width - 1] = '\0';
}

inline void PutText(std::string& block, size_t at, size_t width, std::string_view s) {
  block.replace(at, std::min(width, s.size()), s.substr(0, width));
}

inline void Pad512(std::string& out) { out.append((512 - out.size() % 512) % 512, '\0'); }

}  // namespace archive_detail

// One tar member. `declared` overrides the size in the header (the body is
// written as given, so a larger declaration makes a short body).
struct TarEntry {
  std::string name;
  char type = '0';  // '0' file, '5' folder, '1' hard link, '2' symbolic link, '3' char device ...
  std::string body;
  std::optional<std::uint64_t> declared;
  std::string link;
  bool pax_name = false;   // carry the name in a pax extended header
  std::uint32_t mode = 0;  // 0: 0755 for folders, 0644 otherwise

  TarEntry Declared(std::uint64_t size) const {
    TarEntry e = *this;
    e.declared = size;
    return e;
  }
  TarEntry Mode(std::uint32_t m) const {
    TarEntry e = *this;
    e.mode = m;
    return e;
  }
  TarEntry PaxName() const {
    TarEntry e = *this;
    e.pax_name = true;
    return e;
  }
};

inline TarEntry TarOf(char type, std::string name, std::string body = {}, std::string link = {}) {
  TarEntry e;
  e.type = type;
  e.name = std::move(name);
  e.body = std::move(body);
  e.link = std::move(link);
  return e;
}
inline TarEntry TarFile(std::string name, std::string body) {
  return TarOf('0', std::move(name), std::move(body));
}
inline TarEntry TarDir(std::string name) { return TarOf('5', std::move(name)); }
inline TarEntry TarLink(std::string name, std::string target, char type = '2') {
  return TarOf(type, std::move(name), {}, std::move(target));
}

inline std::string TarHeader(std::string_view name, char type, std::uint64_t size,
                             std::string_view link = {}, std::uint32_t mode = 0) {
  using namespace archive_detail;
  std::string h(512, '\0');
  PutText(h, 0, 100, name);
  PutOctal(h, 100, 8, mode ? mode : type == '5' ? 0755 : 0644);
  PutOctal(h, 108, 8, 1000);
  PutOctal(h, 116, 8, 1000);
  PutOctal(h, 124, 12, size);
  PutOctal(h, 136, 12, 1700000000);
  h[156] = type;
  PutText(h, 157, 100, link);
  PutText(h, 257, 6, std::string_view("ustar\0", 6));
  PutText(h, 263, 2, "00");
  PutText(h, 148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  PutOctal(h, 148, 7, sum);
  h[155] = ' ';
  return h;
}

// A tar stream of `entries`, with the end-of-archive blocks unless `end` is false.
inline std::string Tar(const std::vector<TarEntry>& entries, bool end = true) {
  std::string out;
  for (const auto& e : entries) {
    if (e.pax_name) {
      std::string record = " path=" + e.name + "\n";
      size_t len = record.size() + 1;
      while (std::to_string(len).size() + record.size() != len) ++len;
      record = std::to_string(len) + record;
      out += TarHeader("PaxHeaders/entry", 'x', record.size());
      out += record;
      archive_detail::Pad512(out);
    }
    out += TarHeader(e.pax_name ? "pax-entry" : e.name, e.type, e.declared.value_or(e.body.size()),
                     e.link, e.mode);
    out += e.body;
    archive_detail::Pad512(out);
  }
  if (end) out.append(1024, '\0');
  return out;
}

// `data` as a gzip member of stored (uncompressed) deflate blocks.
inline std::string Gzip(std::string_view data) {
  using archive_detail::PutLE;
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  size_t pos = 0;
  do {
    size_t n = std::min<size_t>(data.size() - pos, 65535);
    bool last = pos + n == data.size();
    out.push_back(last ? 1 : 0);
    PutLE(out, n, 2);
    PutLE(out, ~n & 0xffff, 2);
    out.append(data.substr(pos, n));
    pos += n;
  } while (pos < data.size());
  PutLE(out, Crc32(data), 4);
  PutLE(out, data.size() & 0xffffffffu, 4);
  return out;
}

// One zip member, stored (not compressed). `declared` overrides both sizes in
// the headers; `mode` becomes the Unix mode in the external attributes.
struct ZipEntry {
  std::string name;
  std::string body;
  std::optional<std::uint32_t> declared;
  std::uint32_t mode = 0100644;
  std::uint16_t method = 0;  // 0 stored; any other is only declared, the body stays as given

  ZipEntry Method(std::uint16_t m) const {
    ZipEntry e = *this;
    e.method = m;
    return e;
  }
  ZipEntry Declared(std::uint32_t size) const {
    ZipEntry e = *this;
    e.declared = size;
    return e;
  }
  ZipEntry Mode(std::uint32_t m) const {
    ZipEntry e = *this;
    e.mode = m;
    return e;
  }
};

inline ZipEntry ZipFile(std::string name, std::string body) {
  ZipEntry e;
  e.name = std::move(name);
  e.body = std::move(body);
  return e;
}
inline ZipEntry ZipDir(std::string name) { return ZipFile(std::move(name), {}).Mode(040755); }
inline ZipEntry ZipSymlink(std::string name, std::string target) {
  return ZipFile(std::move(name), std::move(target)).Mode(0120777);
}

inline std::string Zip(const std::vector<ZipEntry>& entries) {
  using archive_detail::PutLE;
  std::string out, central;
  const std::uint32_t dos_time = (12u << 11), dos_date = ((2024u - 1980) << 9) | (1u << 5) | 1;
  for (const auto& e : entries) {
    const std::uint32_t size = e.declared.value_or(static_cast<std::uint32_t>(e.body.size()));
    const std::uint32_t crc = Crc32(e.body);
    const std::uint64_t offset = out.size();
    auto common = [&](std::string& s) {
      PutLE(s, 20, 2);  // version needed
      PutLE(s, 0, 2);   // flags
      PutLE(s, e.method, 2);
      PutLE(s, dos_time, 2);
      PutLE(s, dos_date, 2);
      PutLE(s, crc, 4);
      PutLE(s, size, 4);  // compressed
      PutLE(s, size, 4);  // uncompressed
      PutLE(s, e.name.size(), 2);
      PutLE(s, 0, 2);  // extra
    };
    PutLE(out, 0x04034b50, 4);
    common(out);
    out += e.name;
    out += e.body;

    PutLE(central, 0x02014b50, 4);
    PutLE(central, (3u << 8) | 20, 2);  // made by Unix
    common(central);
    PutLE(central, 0, 2);  // comment
    PutLE(central, 0, 2);  // disk
    PutLE(central, 0, 2);  // internal attributes
    PutLE(central, static_cast<std::uint64_t>(e.mode) << 16, 4);
    PutLE(central, offset, 4);
    central += e.name;
  }
  const std::uint64_t cd_offset = out.size();
  out += central;
  PutLE(out, 0x06054b50, 4);
  PutLE(out, 0, 2);
  PutLE(out, 0, 2);
  PutLE(out, entries.size(), 2);
  PutLE(out, entries.size(), 2);
  PutLE(out, central.size(), 4);
  PutLE(out, cd_offset, 4);
  PutLE(out, 0, 2);
  return out;
}

}  // namespace hivekit::testsupport
