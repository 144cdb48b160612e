// Adapting a copied plugin manifest to what Claude Code accepts: it resolves
// component paths only when they start with "./", it does not take an "agents"
// member, and it loads hooks/hooks.json by itself, so listing that file again
// registers every hook twice.
#include <algorithm>

#include "base/cleanpath.hpp"
#include "base/jsonraw.hpp"
#include "base/strings.hpp"
#include "claudeplugin/claudeplugin.hpp"
#include "claudeplugin/internal.hpp"
#include "fsx/fsx.hpp"

namespace hivekit::claudeplugin {

namespace fs = std::filesystem;
using internal::RawObject;

namespace {

// Written without "./" because IsDefaultHooksFile strips that prefix before it compares.
constexpr char kDefaultHooksFile[] = "hooks/hooks.json";

// Adds "./" just to plain relative paths: "skills/a" becomes "./skills/a" and ".claude/x" becomes
// "./.claude/x". Empty, absolute, home ("~") and variable ("${") paths are returned as they are.
// The result is stable under a second call, which lets the caller detect a change by comparing.
std::string NormalisePath(const std::string& p) {
  if (p.empty() || StartsWith(p, "./") || StartsWith(p, "../") || StartsWith(p, "${") ||
      StartsWith(p, "~") || fs::path(p).is_absolute())
    return p;
  return "./" + p;
}

std::string StringArray(const std::vector<std::string>& items) {
  jsonraw::Writer w(JsonStyle::kCompact);
  w.BeginArray();
  for (const auto& s : items) w.String(s);
  w.EndArray();
  return w.Take();
}

// The member's paths when it is a string or an array of strings; nullopt for any
// other value. `array` tells which form it had.
Result<std::optional<std::vector<std::string>>> MemberPaths(const std::string& raw, bool& array) {
  // Three outcomes must be told apart: an error when a lone string cannot be decoded, an empty
  // optional for a form the caller should leave alone (such as hooks given inline as an object),
  // and the list of paths. One unreadable or non-string element makes the whole array count as
  // such a form.
  const jsonraw::TokenKind kind = jsonraw::KindOf(raw);
  array = kind == jsonraw::TokenKind::kBeginArray;
  if (kind == jsonraw::TokenKind::kString) {
    HK_TRY_ASSIGN(auto s, internal::DecodeString(raw));
    return std::optional<std::vector<std::string>>(std::vector<std::string>{s});
  }
  if (!array) return std::optional<std::vector<std::string>>();
  auto elements = internal::SplitArray(raw);
  if (!elements) return std::optional<std::vector<std::string>>();
  std::vector<std::string> out;
  for (std::string_view e : *elements) {
    if (jsonraw::KindOf(e) != jsonraw::TokenKind::kString)
      return std::optional<std::vector<std::string>>();
    auto s = internal::DecodeString(e);
    if (!s) return std::optional<std::vector<std::string>>();
    out.push_back(std::move(*s));
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

bool IsDefaultHooksFile(std::string p) {
  // Backslashes are turned first so that "hooks\hooks.json" is recognised as well. The "./" is
  // stripped because the paths tested here have already been through NormalisePath.
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string clean = CleanPath(p).generic_string();
  if (StartsWith(clean, "./")) clean.erase(0, 2);
  return clean == kDefaultHooksFile;
}

}  // namespace

// Edits the manifest in memory and writes it once at the end, so an error returned before that
// leaves plugin.json as it was. Paths are normalised first, then "agents" is dropped, then the
// default hooks file is filtered out.
Status AdaptManifestForClaude(const fs::path& version_dir) {
  fs::path path = version_dir / ".claude-plugin" / "plugin.json";
  auto text = internal::ReadWholeFile(path);
  if (!text) return Wrap("读取 " + path.string(), text.error());
  auto manifest = RawObject::Parse(*text);
  if (!manifest) return Wrap("解析 " + path.string(), manifest.error());

  bool changed = false;
  for (const char* key : {"skills", "commands", "agents", "hooks"}) {
    const std::string* raw = manifest->Find(key);
    if (!raw) continue;
    bool array = false;
    auto paths = MemberPaths(*raw, array);
    if (!paths) return Wrap("规范化 " + std::string(key) + " 字段", paths.error());
    if (!*paths) continue;
    std::vector<std::string> normalised;
    for (const auto& p : **paths) normalised.push_back(NormalisePath(p));
    // An empty array also ends here, since both lists are empty.
    if (normalised == **paths) continue;
    // Keeps the member's form, a string or an array. The string form holds exactly one path, so
    // front() is valid.
    manifest->Set(key, array ? StringArray(normalised) : internal::QuoteJSON(normalised.front()));
    changed = true;
  }

  if (manifest->Erase("agents")) changed = true;

  if (const std::string* raw = manifest->Find("hooks")) {
    bool array = false;
    auto paths = MemberPaths(*raw, array);
    if (!paths) return Wrap("处理 hooks 字段", paths.error());
    if (*paths) {
      std::vector<std::string> kept;
      for (const auto& p : **paths)
        if (!IsDefaultHooksFile(p)) kept.push_back(p);
      // A difference in size means the default file was listed. For
      // ["./hooks/hooks.json","./x.json"] one entry is left and written back. A lone string either
      // stays, with equal sizes, or leaves nothing and the member goes, so the array written below
      // comes from a member that was already an array.
      if (kept.size() != (*paths)->size()) {
        if (kept.empty())
          manifest->Erase("hooks");
        else
          manifest->Set("hooks", StringArray(kept));
        changed = true;
      }
    }
  }

  // Returning before the sort keeps a manifest that needs no change byte for byte, member order
  // included.
  if (!changed) return {};
  manifest->SortByKey();
  auto out = internal::IndentedText(*manifest);
  if (!out) return Wrap("写入 " + path.string(), out.error());
  if (auto st = fsx::AtomicWriteText(path, *out); !st)
    return Wrap("写入 " + path.string(), st.error());
  return {};
}

}  // namespace hivekit::claudeplugin
