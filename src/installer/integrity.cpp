// The lock entry's integrity text: who the resource is and where it came from.
#include <string>

#include "base/jsonraw.hpp"
#include "base/sha256.hpp"
#include "installer/installer.hpp"

namespace hivekit::installer {

namespace {

// A JSON string as Go writes it with HTML escaping off: like the program's
// encoder, but "<", ">" and "&" stay as they are.
void AppendUnescapedHTML(std::string& out, std::string_view s) {
  std::string quoted;
  jsonraw::AppendQuoted(quoted, s);
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] != '\\') {
      out += quoted[i];
      continue;
    }
    std::string_view esc = std::string_view(quoted).substr(i, 6);
    if (esc == "\\u003c" || esc == "\\u003e" || esc == "\\u0026") {
      out += esc == "\\u003c" ? '<' : esc == "\\u003e" ? '>' : '&';
      i += 5;
    } else {
      out += quoted.substr(i, 2);  // any other escape is two bytes or starts like one
      ++i;
    }
  }
}

void Member(std::string& out, std::string_view key, std::string_view value) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += key;
  out += "\":";
  AppendUnescapedHTML(out, value);
}

}  // namespace

std::string ComputeIntegrity(const model::PluginJson& manifest, const model::LockSource& source) {
  std::string text = "{";
  Member(text, "name", manifest.Name);
  Member(text, "version", manifest.Version);
  Member(text, "sourceType", source.Type);
  if (!source.URL.empty()) Member(text, "sourceUrl", source.URL);
  if (!source.Repo.empty()) Member(text, "sourceRepo", source.Repo);
  if (!source.Ref.empty()) Member(text, "sourceRef", source.Ref);
  text += '}';

  const Sha256Digest digest = Sha256(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256-";
  for (size_t i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace hivekit::installer
