// Claude Code's plugin ledger, installed_plugins.json (version 2): plugin id ->
// list of installation records. Claude Code writes more than the program knows
// (its own top-level members, extra members per record, other marketplaces'
// plugins), so the file is kept as raw members and only the records of the
// program's own plugin id that an operation touches are re-encoded.
#include <charconv>
#include <functional>
#include <optional>
#include <set>

#include "base/decode.hpp"
#include "base/jsonraw.hpp"
#include "base/strings.hpp"
#include "claudeplugin/claudeplugin.hpp"
#include "claudeplugin/internal.hpp"
#include "flock/flock.hpp"
#include "fsx/fsx.hpp"
#include "model/model.hpp"

namespace hivekit::claudeplugin {

namespace fs = std::filesystem;
using internal::DecodeString;
using internal::QuoteJSON;
using internal::RawObject;
using jsonraw::TokenKind;

namespace {

// The one schema version that Decode accepts, and the one written into a new ledger.
constexpr int kLedgerVersion = 2;

// One installation. The strings are decoded copies used for matching and lookups; only `fields` is
// written back, so a change made to a string alone is lost.
struct Record {
  bool null = false;  // a null element, kept as it is
  RawObject fields;
  std::string scope;
  std::string install_path;
  std::string installed_at;
  std::string project_path;
};

// One member of "plugins". Editing `records` has no effect on the file unless `changed` is set as
// well, because Encode otherwise writes `raw`.
struct PluginRecords {
  std::string id;
  std::string raw;  // the value as read, written back unless `changed`
  std::vector<Record> records;
  bool changed = false;
};

// The decoded file. `top` still holds the old "plugins" text after an edit; `plugins_changed`
// makes Encode replace it with one built from `plugins`.
struct Ledger {
  RawObject top;
  std::vector<PluginRecords> plugins;
  bool plugins_changed = false;
};

// A missing or null version counts as 0, which Decode then refuses as unsupported.
Result<int> DecodeVersion(const RawObject& top) {
  const std::string* raw = top.Find("version");
  if (!raw) return 0;
  const TokenKind kind = jsonraw::KindOf(*raw);
  if (kind == TokenKind::kNull) return 0;
  std::string_view text = TrimSpace(*raw);
  int v = 0;
  // The whole token must be consumed: for 2.0 the parse stops at the dot and the value is refused,
  // as is a number that does not fit an int.
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (kind != TokenKind::kNumber || r.ec != std::errc() || r.ptr != text.data() + text.size())
    return decode::Expected("\"version\"", "an integer",
                            kind == TokenKind::kNumber ? text : decode::KindName(kind));
  return v;
}

Result<Record> DecodeRecord(std::string_view raw) {
  Record rec;
  if (jsonraw::KindOf(raw) == TokenKind::kNull) {
    rec.null = true;
    return rec;
  }
  HK_TRY_ASSIGN(auto obj, RawObject::Parse(raw, "a record of \"plugins\""));
  rec.fields = std::move(obj);
  // "version" and "lastUpdated" are decoded only to check that they are strings or null; nothing
  // here needs their values. A member that is absent or null leaves its field empty.
  std::string unused;
  for (auto [key, out] :
       {std::pair{"scope", &rec.scope}, std::pair{"installPath", &rec.install_path},
        std::pair{"version", &unused}, std::pair{"installedAt", &rec.installed_at},
        std::pair{"lastUpdated", &unused}, std::pair{"projectPath", &rec.project_path}}) {
    const std::string* member = rec.fields.Find(key);
    if (!member) continue;
    HK_TRY_ASSIGN(auto value,
                  DecodeString(*member, "\"" + std::string(key) + "\" of a plugin record"));
    *out = std::move(value);
  }
  return rec;
}

Result<std::optional<std::string>> ReadText(const fs::path& path) {
  auto text = internal::ReadFileIfExists(path);
  if (!text) return Wrap("读取 " + path.string(), text.error());
  return text;
}

// The whole ledger decoded; a missing file is an empty version-2 ledger.
Result<Ledger> Decode(const fs::path& path, const std::optional<std::string>& text) {
  // For a missing file only the version is set; Encode adds the "plugins" member when the ledger
  // is written.
  Ledger ledger;
  if (!text) {
    ledger.top.Set("version", std::to_string(kLedgerVersion));
    return ledger;
  }
  std::string context = "解析 " + path.string() + " 失败(文件未被修改)";
  auto top = RawObject::Parse(*text);
  if (!top) return Wrap(context, top.error());
  ledger.top = std::move(*top);
  auto version = DecodeVersion(ledger.top);
  if (!version) return Wrap(context, version.error());
  // The version decides the shape of everything else, so it is checked first:
  // a version-1 file gets the schema message, not a decoding error.
  if (*version != kLedgerVersion)
    return Fail(Sprintf("installed_plugins.json schema 版本不受支持: 期望 %d，实际 %d（文件 %s）",
                        kLedgerVersion, *version, path.c_str()));
  if (const std::string* plugins = ledger.top.Find("plugins")) {
    auto ids = RawObject::Parse(*plugins, "\"plugins\"");
    if (!ids) return Wrap(context, ids.error());
    // Records of other plugins are decoded too, so one malformed record anywhere stops the edit
    // before a write. A plugin whose value is null simply has no records.
    for (const auto& [id, raw] : ids->members()) {
      PluginRecords pr{id, raw, {}, false};
      auto elements = internal::SplitArray(raw, "\"" + id + "\" of \"plugins\"");
      if (!elements) return Wrap(context, elements.error());
      for (std::string_view element : *elements) {
        auto rec = DecodeRecord(element);
        if (!rec) return Wrap(context, rec.error());
        pr.records.push_back(std::move(*rec));
      }
      ledger.plugins.push_back(std::move(pr));
    }
  }
  return ledger;
}

// For lookups only: it bypasses the shared-file update, so a change made to the result never
// reaches the file.
Result<Ledger> Read(const fs::path& path) {
  HK_TRY_ASSIGN(auto text, ReadText(path));
  return Decode(path, text);
}

// Leaves the "plugins" text alone unless it was changed or is missing. When it is rebuilt, Set
// replaces it in place, so the top-level members keep their order, and plugins not marked
// `changed` contribute the text they were read with.
Result<std::string> Encode(const fs::path& path, Ledger& ledger) {
  if (ledger.plugins_changed || !ledger.top.Find("plugins")) {
    jsonraw::Writer w(JsonStyle::kCompact);
    w.BeginObject();
    for (const auto& pr : ledger.plugins) {
      w.Key(pr.id);
      if (!pr.changed) {
        w.Raw(pr.raw);
        continue;
      }
      w.BeginArray();
      // Built from `fields`, so members the program does not know survive. A null element stays
      // null and keeps its position in the list.
      for (const auto& rec : pr.records)
        w.Raw(rec.null ? std::string("null") : rec.fields.Compact());
      w.EndArray();
    }
    w.EndObject();
    ledger.top.Set("plugins", w.Take());
  }
  auto text = internal::IndentedText(ledger.top);
  if (!text) return Wrap("写入 " + path.string(), text.error());
  return std::move(*text);
}

// One change of the ledger; `change` says whether to write it. Claude Code
// keeps this file too, so the edit goes through the shared-file update: other
// runs wait, and a rewrite by Claude Code meanwhile is read again rather than
// overwritten.
Status Edit(const fs::path& path, const std::function<Result<bool>(Ledger&)>& change) {
  // Each run decodes the text it is given into a fresh Ledger, so a repeated run does not build on
  // an earlier attempt. `change` must therefore also reset any result it keeps outside the ledger.
  auto edit = [&](const std::optional<std::string>& text) -> Result<std::optional<std::string>> {
    HK_TRY_ASSIGN(auto ledger, Decode(path, text));
    HK_TRY_ASSIGN(bool write, change(ledger));
    // An empty optional means there is nothing to write.
    if (!write) return std::nullopt;
    HK_TRY_ASSIGN(std::string out, Encode(path, ledger));
    return std::optional<std::string>(std::move(out));
  };
  auto write = [&](const std::string& text) -> Status {
    if (auto st = fsx::AtomicWriteText(path, text); !st)
      return Wrap("写入 " + path.string(), st.error());
    return {};
  };
  return flock::UpdateSharedFile(
      Context::Background(), path, [&] { return ReadText(path); }, edit, write);
}

// Project folders are compared as plain text, so /w/a and /w/a/ are two different projects. A
// user-scope record counts only without a "projectPath"; one that carries a path is left alone.
// Null elements never match.
bool Matches(const Record& rec, const Target& target) {
  if (rec.null || rec.scope != target.Scope) return false;
  if (target.Scope == model::kScopeProject) return rec.project_path == target.ProjectDir;
  return rec.project_path.empty();
}

// The pointer leads into ledger.plugins and becomes invalid once an element is added or erased
// there.
PluginRecords* FindPlugin(Ledger& ledger, std::string_view id) {
  for (auto& pr : ledger.plugins)
    if (pr.id == id) return &pr;
  return nullptr;
}

}  // namespace

Status UpsertLedgerEntry(const fs::path& ledger_path, const fs::path& install_path, SystemTime now,
                         const Target& target) {
  return Edit(ledger_path, [&](Ledger& ledger) -> Result<bool> {
    std::string id = PluginID(target.Name);
    PluginRecords* pr = FindPlugin(ledger, id);
    if (!pr) {
      // The empty `raw` is never written, because `changed` is set below for new and existing
      // plugins alike. The pointer is taken only after push_back, which may move the elements.
      ledger.plugins.push_back(PluginRecords{id, "", {}, false});
      pr = &ledger.plugins.back();
    }
    std::string stamp = QuoteJSON(internal::FormatLedgerTime(now));
    std::string path_text = QuoteJSON(install_path.string());
    std::string version = QuoteJSON(target.Version);

    // Only the first matching record is updated; later duplicates stay as they are.
    Record* found = nullptr;
    for (auto& rec : pr->records)
      if (Matches(rec, target)) {
        found = &rec;
        break;
      }
    if (found) {
      found->fields.Set("installPath", path_text);
      found->fields.Set("version", version);
      // installed_at is empty when the member was absent, null or an empty string; in those cases
      // the current time stands in. "lastUpdated" moves on every call, whether or not the version
      // changed.
      if (found->installed_at.empty()) found->fields.Set("installedAt", stamp);
      found->fields.Set("lastUpdated", stamp);
    } else {
      Record rec;
      // The decoded scope is only the in-memory copy; the Set calls below produce what the file
      // will contain.
      rec.scope = target.Scope;
      rec.fields.Set("scope", QuoteJSON(target.Scope));
      rec.fields.Set("installPath", path_text);
      rec.fields.Set("version", version);
      rec.fields.Set("installedAt", stamp);
      rec.fields.Set("lastUpdated", stamp);
      if (target.Scope == model::kScopeProject)
        rec.fields.Set("projectPath", QuoteJSON(target.ProjectDir));
      pr->records.push_back(std::move(rec));
    }
    pr->changed = true;
    ledger.plugins_changed = true;
    return true;
  });
}

Result<bool> RemoveLedgerEntry(const fs::path& ledger_path, const Target& target) {
  bool remain = false;
  HK_TRY(Edit(ledger_path, [&](Ledger& ledger) -> Result<bool> {
    std::string id = PluginID(target.Name);
    PluginRecords* pr = FindPlugin(ledger, id);
    // Reset on each run, since the edit can be repeated on newer text and the earlier answer may
    // no longer hold.
    remain = false;
    // Without an entry for the plugin nothing is written, so a missing ledger is not created by a
    // removal.
    if (!pr) return false;
    size_t before = pr->records.size();
    // Drops all matching records, duplicates included. With two records and one match, one remains
    // and the list is re-encoded; with a single matching record the list becomes empty and the
    // plugin's key goes too.
    std::erase_if(pr->records, [&](const Record& rec) { return Matches(rec, target); });
    remain = !pr->records.empty();
    // Nothing of ours to drop: Claude Code's file is left exactly as it is.
    if (pr->records.size() == before && remain) return false;
    if (remain) {
      pr->changed = true;
    } else {
      // Also reached when the list was empty from the start, so a leftover key without records is
      // cleared. `pr` points into this vector and must not be used afterwards.
      std::erase_if(ledger.plugins, [&](const PluginRecords& p) { return p.id == id; });
    }
    ledger.plugins_changed = true;
    return true;
  }));
  return remain;
}

namespace internal {

// Covers the records of all plugins in the ledger, not just this marketplace's. A record without
// an "installPath" adds an empty string, so the set may contain one.
Result<std::set<std::string>> LedgerInstallPaths(const fs::path& ledger_path) {
  HK_TRY_ASSIGN(auto ledger, Read(ledger_path));
  std::set<std::string> out;
  for (const auto& pr : ledger.plugins)
    for (const auto& rec : pr.records)
      if (!rec.null) out.insert(rec.install_path);
  return out;
}

Result<std::optional<std::string>> LedgerInstallPathFor(const fs::path& ledger_path,
                                                        const Target& target) {
  HK_TRY_ASSIGN(auto ledger, Read(ledger_path));
  // A matching record without a path gives an empty string, while no matching record gives
  // nullopt; callers can tell the two apart.
  if (PluginRecords* pr = FindPlugin(ledger, PluginID(target.Name)))
    for (const auto& rec : pr->records)
      if (Matches(rec, target)) return std::optional<std::string>(rec.install_path);
  return std::optional<std::string>();
}

}  // namespace internal

}  // namespace hivekit::claudeplugin
