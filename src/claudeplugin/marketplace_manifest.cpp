// The program's own marketplace manifest: .claude-plugin/marketplace.json in the
// marketplace folder, listing every plugin version the store holds.
#include <algorithm>
#include <system_error>

#include "base/jsonraw.hpp"
#include "claudeplugin/claudeplugin.hpp"
#include "claudeplugin/internal.hpp"
#include "fsx/fsx.hpp"

namespace hivekit::claudeplugin {

namespace fs = std::filesystem;
using internal::DecodeString;
using internal::RawObject;

namespace {

// One plugin as listed in the manifest. Unlike the ledger, only these members outlast a rewrite,
// because Encode builds the text from the structs alone.
struct MarketplaceEntry {
  std::string Name;
  std::string Source;
  std::string Description;  // left out when empty
  std::string Version;      // left out when empty
};

// The default names serve a manifest that doesn't exist yet; Decode clears them first and puts
// them back where the file gives none.
struct MarketplaceManifest {
  std::string Name = kMarketplaceName;
  std::string OwnerName = kMarketplaceName;
  std::vector<MarketplaceEntry> Plugins;
};

// The string member `key` of `obj`, which `record` names in words (empty at
// the top level).
Status DecodeField(const RawObject& obj, std::string_view key, std::string_view record,
                   std::string& out) {
  const std::string* raw = obj.Find(key);
  if (!raw) return {};
  std::string what = "\"" + std::string(key) + "\"";
  if (!record.empty()) what += " of " + std::string(record);
  HK_TRY_ASSIGN(auto value, DecodeString(*raw, what));
  out = std::move(value);
  return {};
}

Result<MarketplaceManifest> Decode(std::string_view text) {
  HK_TRY_ASSIGN(auto top, RawObject::Parse(text));
  MarketplaceManifest m;
  m.Name.clear();
  m.OwnerName.clear();
  HK_TRY(DecodeField(top, "name", {}, m.Name));
  if (const std::string* owner = top.Find("owner")) {
    HK_TRY_ASSIGN(auto obj, RawObject::Parse(*owner, "\"owner\""));
    HK_TRY(DecodeField(obj, "name", "the owner", m.OwnerName));
  }
  if (const std::string* plugins = top.Find("plugins")) {
    HK_TRY_ASSIGN(auto elements, internal::SplitArray(*plugins, "\"plugins\""));
    for (std::string_view raw : elements) {
      HK_TRY_ASSIGN(auto obj, RawObject::Parse(raw, "an entry of \"plugins\""));
      MarketplaceEntry e;
      for (auto [key, out] :
           {std::pair{"name", &e.Name}, std::pair{"source", &e.Source},
            std::pair{"description", &e.Description}, std::pair{"version", &e.Version}}) {
        HK_TRY(DecodeField(obj, key, "a plugin entry", *out));
      }
      m.Plugins.push_back(std::move(e));
    }
  }
  if (m.Name.empty()) m.Name = kMarketplaceName;
  if (m.OwnerName.empty()) m.OwnerName = kMarketplaceName;
  return m;
}

std::string Encode(MarketplaceManifest m) {
  std::stable_sort(m.Plugins.begin(), m.Plugins.end(),
                   [](const auto& a, const auto& b) { return a.Name < b.Name; });
  jsonraw::Writer w(JsonStyle::kIndented);
  w.BeginObject();
  w.Key("name");
  w.String(m.Name);
  w.Key("owner");
  w.BeginObject();
  w.Key("name");
  w.String(m.OwnerName);
  w.EndObject();
  w.Key("plugins");
  w.BeginArray();
  for (const auto& e : m.Plugins) {
    w.BeginObject();
    w.Key("name");
    w.String(e.Name);
    w.Key("source");
    w.String(e.Source);
    if (!e.Description.empty()) {
      w.Key("description");
      w.String(e.Description);
    }
    if (!e.Version.empty()) {
      w.Key("version");
      w.String(e.Version);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  std::string text = w.Take();
  text += '\n';
  return text;
}

// Tells three cases apart: an unreadable file is an error, a missing one gives a default manifest
// without plugins, and one that can't be decoded is an error that leaves the file as it was.
Result<MarketplaceManifest> ReadManifest(const fs::path& path) {
  auto text = internal::ReadFileIfExists(path);
  if (!text) return Wrap("读取 " + path.string(), text.error());
  if (!*text) return MarketplaceManifest{};
  auto m = Decode(**text);
  if (!m) return Wrap("解析 " + path.string() + " 失败(文件未被修改)", m.error());
  return m;
}

Status Write(const fs::path& path, const MarketplaceManifest& m) {
  if (auto st = fsx::AtomicWriteText(path, Encode(m)); !st)
    return Wrap("写入 " + path.string(), st.error());
  return {};
}

}  // namespace

// Can be called repeatedly: a manifest that already exists is left alone, whatever it contains,
// and only a missing one is written with the default names and no plugins.
Status EnsureMarketplaceLayout() {
  HK_TRY_ASSIGN(auto dir, MarketplaceDir());
  if (auto st = fsx::MkdirAll(dir); !st)
    return Wrap("创建 Marketplace 目录 " + dir.string(), st.error());
  HK_TRY_ASSIGN(auto path, MarketplaceManifestPath());
  std::error_code ec;
  if (fs::exists(path, ec)) return {};
  return Write(path, MarketplaceManifest{});
}

// Keeps one entry per plugin name, so a new version takes the place of the old one in the list.
// The manifest is written even if the entry comes out the same.
Status UpsertMarketplaceEntry(std::string_view name, std::string_view version,
                              std::string_view description) {
  HK_TRY_ASSIGN(auto path, MarketplaceManifestPath());
  HK_TRY_ASSIGN(auto m, ReadManifest(path));
  // The source is relative to the marketplace folder: name "demo" with version "1.2.0" gives
  // "./plugins/demo/1.2.0".
  MarketplaceEntry entry{std::string(name),
                         "./plugins/" + std::string(name) + "/" + std::string(version),
                         std::string(description), std::string(version)};
  auto same = [&](const MarketplaceEntry& e) { return e.Name == name; };
  auto it = std::find_if(m.Plugins.begin(), m.Plugins.end(), same);
  if (it == m.Plugins.end()) {
    m.Plugins.push_back(std::move(entry));
  } else {
    *it = std::move(entry);
    // Drops further entries of the same name. The search starts after `it`, so the entry just
    // stored isn't removed with them.
    m.Plugins.erase(std::remove_if(std::next(it), m.Plugins.end(), same), m.Plugins.end());
  }
  return Write(path, m);
}

// Takes out all entries of that name. Removing a name that isn't listed succeeds.
Status RemoveMarketplaceEntry(std::string_view name) {
  HK_TRY_ASSIGN(auto path, MarketplaceManifestPath());
  HK_TRY_ASSIGN(auto m, ReadManifest(path));
  auto end = std::remove_if(m.Plugins.begin(), m.Plugins.end(),
                            [&](const MarketplaceEntry& e) { return e.Name == name; });
  // remove_if returns the end when nothing matched; the file is then not rewritten, nor created if
  // it was missing.
  if (end == m.Plugins.end()) return {};
  m.Plugins.erase(end, m.Plugins.end());
  return Write(path, m);
}

}  // namespace hivekit::claudeplugin
