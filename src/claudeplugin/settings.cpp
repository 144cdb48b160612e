// The two sections of Claude Code's settings files the store manages:
// "extraKnownMarketplaces" (where the hivekit marketplace lies) and
// "enabledPlugins" (plugin id -> on/off). Every other member is the user's or
// Claude Code's and goes back out with its value unchanged.
#include <functional>
#include <optional>

#include "base/decode.hpp"
#include "base/jsonraw.hpp"
#include "base/strings.hpp"
#include "claudeplugin/claudeplugin.hpp"
#include "claudeplugin/internal.hpp"
#include "flock/flock.hpp"
#include "fsx/fsx.hpp"

namespace hivekit::claudeplugin {

namespace fs = std::filesystem;
using internal::DecodeString;
using internal::QuoteJSON;
using internal::RawObject;

namespace {

constexpr char kMarketplacesKey[] = "extraKnownMarketplaces";
constexpr char kEnabledKey[] = "enabledPlugins";

// A missing or zero-byte file is an empty object.
Result<RawObject> ParseSettings(const fs::path& path, const std::optional<std::string>& text) {
  if (!text || text->empty()) return RawObject{};
  auto top = RawObject::Parse(*text);
  if (!top) return Wrap("解析 " + path.string() + " 失败(文件未被修改)", top.error());
  return top;
}

Result<std::optional<std::string>> ReadSettingsText(const fs::path& path) {
  auto text = internal::ReadFileIfExists(path);
  if (!text) return Wrap("读取 " + path.string(), text.error());
  return text;
}

Result<RawObject> ReadSettings(const fs::path& path) {
  HK_TRY_ASSIGN(auto text, ReadSettingsText(path));
  return ParseSettings(path, text);
}

// A missing or null section is an empty object.
Result<RawObject> ReadSection(const RawObject& top, std::string_view key) {
  const std::string* raw = top.Find(key);
  if (!raw) return RawObject{};
  auto section = RawObject::Parse(*raw);
  if (!section) return Wrap("解析 " + std::string(key) + " 字段", section.error());
  return section;
}

// Changes one section of the settings; `change` says whether it changed
// anything. Claude Code rewrites its settings while it runs, so the edit goes
// through the shared-file update: other runs wait, and a rewrite by Claude
// Code meanwhile is read again rather than overwritten.
Result<bool> EditSection(const fs::path& path, std::string_view key,
                         const std::function<bool(RawObject&)>& change) {
  bool changed = false;
  auto edit = [&](const std::optional<std::string>& text) -> Result<std::optional<std::string>> {
    HK_TRY_ASSIGN(auto top, ParseSettings(path, text));
    HK_TRY_ASSIGN(auto section, ReadSection(top, key));
    changed = change(section);
    if (!changed) return std::nullopt;
    section.SortByKey();
    top.Set(key, section.Compact());
    top.SortByKey();
    auto out = internal::IndentedText(top);
    if (!out) return Wrap("写入 " + path.string(), out.error());
    return std::optional<std::string>(std::move(*out));
  };
  auto write = [&](const std::string& text) -> Status {
    if (auto st = fsx::AtomicWriteText(path, text); !st)
      return Wrap("写入 " + path.string(), st.error());
    return {};
  };
  HK_TRY(flock::UpdateSharedFile(
      Context::Background(), path, [&] { return ReadSettingsText(path); }, edit, write));
  return changed;
}

// Whether a declaration names the marketplace as a directory source at `dir`.
// One that does not decode is simply not current.
bool DeclarationIsCurrent(std::string_view raw, const fs::path& dir) {
  auto decl = RawObject::Parse(raw);
  if (!decl) return false;
  const std::string* source_raw = decl->Find("source");
  if (!source_raw) return false;
  auto spec = RawObject::Parse(*source_raw);
  if (!spec) return false;
  const std::string* kind = spec->Find("source");
  const std::string* path = spec->Find("path");
  if (!kind || !path) return false;
  auto kind_text = DecodeString(*kind);
  auto path_text = DecodeString(*path);
  return kind_text && path_text && *kind_text == "directory" && *path_text == dir.string();
}

std::string Declaration(const fs::path& dir) {
  return R"({"source":{"source":"directory","path":)" + QuoteJSON(dir.string()) + "}}";
}

}  // namespace

Result<bool> EnsureMarketplaceDeclared(const fs::path& settings, const fs::path& marketplace_dir) {
  return EditSection(settings, kMarketplacesKey, [&](RawObject& section) {
    if (const std::string* raw = section.Find(kMarketplaceName);
        raw && DeclarationIsCurrent(*raw, marketplace_dir))
      return false;
    section.Set(kMarketplaceName, Declaration(marketplace_dir));
    return true;
  });
}

Result<bool> SetPluginEnabled(const fs::path& settings, std::string_view plugin_id, bool value) {
  const std::string wanted = value ? "true" : "false";
  return EditSection(settings, kEnabledKey, [&](RawObject& section) {
    if (const std::string* raw = section.Find(plugin_id); raw && TrimSpace(*raw) == wanted)
      return false;
    section.Set(plugin_id, wanted);
    return true;
  });
}

Result<bool> RemovePluginEnabled(const fs::path& settings, std::string_view plugin_id) {
  return EditSection(settings, kEnabledKey,
                     [&](RawObject& section) { return section.Erase(plugin_id); });
}

Result<EnabledState> PluginEnabled(const fs::path& settings, std::string_view plugin_id) {
  HK_TRY_ASSIGN(auto top, ReadSettings(settings));
  HK_TRY_ASSIGN(auto section, ReadSection(top, kEnabledKey));
  const std::string* raw = section.Find(plugin_id);
  if (!raw) return EnabledState{};
  const jsonraw::TokenKind kind = jsonraw::KindOf(*raw);
  if (kind == jsonraw::TokenKind::kNull) return EnabledState{false, true};
  if (kind != jsonraw::TokenKind::kTrue && kind != jsonraw::TokenKind::kFalse)
    return Wrap("解析 " + std::string(plugin_id) + " 的启用态",
                decode::Expected({}, "true or false", decode::KindName(kind)).error());
  return EnabledState{TrimSpace(*raw) == "true", true};
}

namespace internal {

Result<MarketplaceDeclaration> ReadMarketplaceDeclaration(const fs::path& settings,
                                                          const fs::path& marketplace_dir) {
  HK_TRY_ASSIGN(auto top, ReadSettings(settings));
  HK_TRY_ASSIGN(auto section, ReadSection(top, kMarketplacesKey));
  const std::string* raw = section.Find(kMarketplaceName);
  if (!raw) return MarketplaceDeclaration{};
  return MarketplaceDeclaration{true, DeclarationIsCurrent(*raw, marketplace_dir)};
}

}  // namespace internal

}  // namespace hivekit::claudeplugin
