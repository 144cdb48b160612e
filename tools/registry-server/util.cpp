/*
 * Turns bytes, text and URLs into the normalised forms a server compares, stores or sends: hex
 * digests, decoded query maps, escaped HTML, checked names and ordered versions. The functions
 * keep no state between calls. Digests are built by taking a context from NewSha256, feeding it,
 * then passing it to Finish, which ends it and hands the bytes to Hex. Query parsing runs from
 * ParseQuery through AddQueryPairs to UrlDecode, while the name and version checks share
 * IsPlainElement. Unreadable files come back as a failed Result, whereas a failed digest setup or
 * random source throws.
 */
#include "registry-server/util.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/strings.hpp"

namespace hivekit::registryserver {
namespace {

// The high nibble goes first, so the byte 0x2f becomes "2f" and the output is always 2 * n
// characters.
std::string Hex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

// Lets unique_ptr release the OpenSSL context on every exit, including early error returns and
// exceptions.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx NewSha256() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256 init failed");
  }
  return ctx;
}

// Finalising ends the digest, so the context takes no more data afterwards. The buffer has room
// for OpenSSL's largest digest, and len tells how much of it to print.
std::string Finish(EVP_MD_CTX* ctx) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md.data(), &len);
  return Hex(md.data(), len);
}

// Returns -1 for a character that is no hex digit, which lets UrlDecode test and convert with the
// same function.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsPlainChar(char c, std::string_view extra) {
  // The cast matters because isalnum is undefined for negative values, which a plain char above
  // 0x7f can have.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         extra.find(c) != std::string_view::npos;
}

bool IsPlainElement(std::string_view s, size_t max, std::string_view extra) {
  if (s.empty() || s.size() > max) return false;
  // The stricter rule for the first character rejects ".", ".." and names such as "-x", even
  // though extra allows dots and hyphens later on.
  if (std::isalnum(static_cast<unsigned char>(s.front())) == 0) return false;
  for (char c : s) {
    if (!IsPlainChar(c, extra)) return false;
  }
  return true;
}

// The nums are meaningful only when numeric is true, since parsing can stop after filling some of
// them.
struct ParsedVersion {
  std::array<long long, 3> nums{};
  bool numeric = false;
  bool prerelease = false;
};

ParsedVersion ParseVersionParts(std::string_view v) {
  ParsedVersion p;
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  // The "+" suffix goes before the search for "-", so a hyphen inside it does not count as a
  // pre-release: "1.0.0+a-b" is a plain 1.0.0.
  size_t cut = v.find('+');
  if (cut != std::string_view::npos) v = v.substr(0, cut);
  cut = v.find('-');
  if (cut != std::string_view::npos) {
    p.prerelease = true;
    v = v.substr(0, cut);
  }
  auto parts = Split(v, '.');
  if (parts.empty() || parts.size() > 3) return p;
  for (size_t i = 0; i < parts.size(); ++i) {
    // At most 15 digits keeps stoll within the range of long long, so it cannot throw here.
    if (parts[i].empty() || parts[i].size() > 15) return p;
    for (char c : parts[i]) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return p;
    }
    p.nums[i] = std::stoll(parts[i]);
  }
  // Set only after each part has passed. Missing parts stay 0, so "v1.2" gives 1, 2, 0.
  p.numeric = true;
  return p;
}

}  // namespace

int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string Sha256Hex(std::string_view bytes) {
  auto ctx = NewSha256();
  EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
  return Finish(ctx.get());
}

Result<std::string> Sha256FileHex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path.string());
  auto ctx = NewSha256();
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read is usually short and sets the stream's fail state, so gcount rather than the
    // buffer size says how many bytes are valid.
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  // Reaching the end of the file also stops the loop; only bad() marks a real read error.
  if (in.bad()) return Fail("read " + path.string());
  return Finish(ctx.get());
}

std::string HmacSha256Hex(std::string_view key, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), md.data(), &len);
  return Hex(md.data(), len);
}

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  // Throws instead of returning predictable bytes. On success the text has two digits per byte, so
  // 16 bytes give 32 characters.
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return Hex(buf.data(), buf.size());
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // The size check must come first, because CRYPTO_memcmp reads a.size() bytes from both buffers.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string UrlDecode(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_is_blank) {
      // An incomplete or malformed escape is copied unchanged, so "%4" and "%zz" survive. "%41"
      // gives 4 * 16 + 1 = 65, the letter "A". Output is not decoded again: "%2541" becomes "%41".
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string UrlEncode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char keeps c >> 4 within 0 to 15 for bytes above 0x7f. A blank becomes
  // "%20", not "+".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0f]);
    }
  }
  return out;
}

std::map<std::string, std::string> ParseQuery(std::string_view url_or_query) {
  std::string_view q = url_or_query;
  // The fragment is cut first, so a "?" inside it is not mistaken for the start of the query.
  if (auto hash = q.find('#'); hash != std::string_view::npos) q = q.substr(0, hash);
  if (auto mark = q.find('?'); mark != std::string_view::npos) {
    q = q.substr(mark + 1);
  } else if (q.find("://") != std::string_view::npos) {
    return {};
  }
  std::map<std::string, std::string> out;
  AddQueryPairs(q, &out);
  return out;
}

void AddQueryPairs(std::string_view text, std::map<std::string, std::string>* out) {
  // Splitting comes before decoding, so an encoded "&" or "=" stays part of its key or value.
  for (const auto& pair : Split(text, '&')) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = UrlDecode(std::string_view(pair).substr(0, eq));
    // Without "=", the value is empty; the test is needed because npos + 1 wraps to 0 and would
    // return the key as its own value. Only the first "=" separates, so "a=b=c" maps "a" to "b=c".
    std::string value =
        eq == std::string::npos ? "" : UrlDecode(std::string_view(pair).substr(eq + 1));
    // emplace leaves an existing key untouched, which gives earlier pairs, and entries the caller
    // already had, precedence.
    out->emplace(std::move(key), std::move(value));
  }
}

std::string OriginOf(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return "";
  auto rest = url.substr(scheme_end + 3);
  auto host_end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, host_end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return "";
  return ToLowerAscii(url.substr(0, scheme_end + 3)) + ToLowerAscii(authority);
}

std::string HtmlEscape(std::string_view text) {
  // Escaping in a single pass keeps the ampersands it emits from being escaped again.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

bool IsValidResourceName(std::string_view name) { return IsPlainElement(name, 128, "._-"); }

bool IsValidVersion(std::string_view version) { return IsPlainElement(version, 64, "._+-"); }

bool IsValidObjectKey(std::string_view key) {
  if (key.empty() || key.size() > 512) return false;
  for (const auto& element : Split(key, '/')) {
    // Unlike resource names, elements may begin with a dot or hyphen, so the two dot-only path
    // elements need an explicit check.
    if (element.empty() || element == "." || element == "..") return false;
    for (char c : element) {
      if (!IsPlainChar(c, "._-")) return false;
    }
  }
  return true;
}

// Parts compare as numbers, so "1.10.0" is above "1.9.0", and "1.0.0-rc" is below "1.0.0". Any
// numeric version ranks above a non-numeric one.
int CompareVersions(std::string_view a, std::string_view b) {
  auto pa = ParseVersionParts(a);
  auto pb = ParseVersionParts(b);
  if (pa.numeric && pb.numeric) {
    for (size_t i = 0; i < 3; ++i) {
      if (pa.nums[i] != pb.nums[i]) return pa.nums[i] < pb.nums[i] ? -1 : 1;
    }
    if (pa.prerelease != pb.prerelease) return pa.prerelease ? -1 : 1;
  } else if (pa.numeric != pb.numeric) {
    return pa.numeric ? 1 : -1;
  }
  // Breaks remaining ties by the full text, so 0 means identical strings: "1.2" and "1.2.0" have
  // equal numbers but still compare as -1.
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::string SnakeCase(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (std::isupper(static_cast<unsigned char>(c))) {
      // Each capital gets its own underscore except at the start, so "uploadID" becomes
      // "upload_i_d" and "Name" becomes "name".
      if (i > 0) out.push_back('_');
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace hivekit::registryserver
