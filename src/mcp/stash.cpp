// The disabled-server stash: ~/.hivekit/disabled/<name>.json. It holds the
// servers' definitions as they stood in the agents' files, environment values
// the user typed (tokens, keys) included, so it is owner-only and only ever
// replaced whole.
#include <chrono>
#include <system_error>

#include "base/json.hpp"
#include "base/jsondepth.hpp"
#include "base/jsonraw.hpp"
#include "base/strings.hpp"
#include "flock/flock.hpp"
#include "fsx/fsx.hpp"
#include "mcp/internal.hpp"
#include "mcp/mcp.hpp"
#include "platform/home.hpp"
#include "platform/syserror.hpp"

namespace hivekit::mcp {

namespace {

namespace fs = std::filesystem;
using jsonraw::TokenKind;

// Computes the path without touching the disk, so it can fail only when the home directory cannot
// be resolved.
Result<fs::path> StashDir() {
  auto home = platform::HomeDir();
  if (!home) return Wrap("resolve home directory", home.error());
  return *home / ".hivekit" / "disabled";
}

// Each separator character becomes two underscores, so the result is always a single path
// component: "a/b:c" gives "a__b__c.json".
std::string StashFileName(std::string_view resource) {
  std::string name;
  for (char c : resource) {
    if (c == '/' || c == '\\' || c == ':')
      name += "__";
    else
      name += c;
  }
  // An empty or dot-only name is swapped before the suffix goes on, giving "__.json".
  if (name.empty() || name == "." || name == "..") name = "__";
  return name + ".json";
}

// Two steps, because the two levels are treated differently: the parent gets default permissions,
// while the stash directory itself is narrowed to its owner.
Status MakeStashDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  // create_directory returns true only when it made the directory, so one that already exists
  // keeps the mode it has. In that case ec stays clear and the function succeeds.
  if (!ec && fs::create_directory(dir, ec))
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  // One check serves all three calls: a failure in an earlier one short-circuits the later ones
  // and leaves its code in ec.
  if (ec) return Wrap("mkdir " + dir.string(), platform::SysError(ec));
  return {};
}

// Written token by token: an entry's text goes in as it stood in the agent's
// file (re-indented only), which a tree would change (big numbers, key order).
Result<std::string> EncodeStash(std::string_view resource,
                                const std::vector<DisabledMcpEntry>& entries) {
  jsonraw::Writer w(JsonStyle::kIndented);
  w.BeginObject();
  w.Key("name");
  w.String(resource);
  w.Key("entries");
  w.BeginArray();
  for (const DisabledMcpEntry& e : entries) {
    w.BeginObject();
    for (auto [key, value] : {std::pair{"agent", &e.Agent}, std::pair{"scope", &e.Scope},
                              std::pair{"serverName", &e.ServerName}}) {
      w.Key(key);
      w.String(*value);
    }
    HK_TRY_ASSIGN(std::string config, EncodeJSON(model::ToJSON(e.Config), JsonStyle::kCompact));
    w.Key("config");
    HK_TRY(w.Reindented(config));
    if (!e.Json.empty()) {
      w.Key("entry");
      HK_TRY(w.Reindented(e.Json));
    }
    if (!e.Toml.empty()) {
      w.Key("tomlEntry");
      w.String(e.Toml);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

bool Is(std::string_view raw, TokenKind kind) { return jsonraw::KindOf(raw) == kind; }

Result<std::string> StringMember(std::string_view key, std::string_view raw) {
  if (Is(raw, TokenKind::kNull)) return std::string();
  if (!Is(raw, TokenKind::kString)) return Fail(Sprintf("json: %s: expected a string", key.data()));
  return jsonraw::Unquote(raw);
}

Result<DisabledMcpEntry> DecodeEntry(std::string_view raw) {
  if (!Is(raw, TokenKind::kBeginObject)) return Fail("json: entries: expected objects");
  HK_TRY_ASSIGN(auto members, jsonraw::SplitObject(raw));
  DisabledMcpEntry entry;
  for (const jsonraw::Member& m : members) {  // of duplicate keys the last counts
    if (m.key == "agent") {
      HK_TRY_ASSIGN(entry.Agent, StringMember("agent", m.raw));
    } else if (m.key == "scope") {
      HK_TRY_ASSIGN(entry.Scope, StringMember("scope", m.raw));
    } else if (m.key == "serverName") {
      HK_TRY_ASSIGN(entry.ServerName, StringMember("serverName", m.raw));
    } else if (m.key == "config") {
      entry.Config = {};
      if (!Is(m.raw, TokenKind::kNull)) {
        HK_TRY_ASSIGN(entry.Config, model::ParseMcpServerConfig(m.raw));
      }
    } else if (m.key == "entry") {
      if (!Is(m.raw, TokenKind::kNull) && !Is(m.raw, TokenKind::kBeginObject))
        return Fail("json: entry: expected an object");
      entry.Json = Is(m.raw, TokenKind::kNull) ? std::string() : std::string(m.raw);
    } else if (m.key == "tomlEntry") {
      HK_TRY_ASSIGN(entry.Toml, StringMember("tomlEntry", m.raw));
    }
  }
  return entry;
}

// Stashes written before entries were kept whole hold "config" alone; they
// read as before and enable writes their typed record.
Result<DisabledMcpStash> DecodeStash(std::string_view text) {
  HK_TRY(jsonraw::Validate(text));
  // "config" becomes a tree on the way to its record.
  HK_TRY(jsonraw::CheckDepth(text));
  text = TrimSpace(text);
  if (!Is(text, TokenKind::kBeginObject)) return Fail("json: the stash is not an object");
  HK_TRY_ASSIGN(auto members, jsonraw::SplitObject(text));
  DisabledMcpStash out;
  std::string_view entries = "null";
  for (const jsonraw::Member& m : members) {
    if (m.key == "name") {
      HK_TRY_ASSIGN(out.Name, StringMember("name", m.raw));
    } else if (m.key == "entries") {
      entries = m.raw;
    }
  }
  if (Is(entries, TokenKind::kNull)) return out;
  if (!Is(entries, TokenKind::kBeginArray)) return Fail("json: entries: expected a list");
  jsonraw::Scanner s(entries);
  HK_TRY(s.Next());
  while (s.More()) {
    HK_TRY_ASSIGN(std::string_view item, s.RawValue());
    HK_TRY_ASSIGN(DisabledMcpEntry entry, DecodeEntry(item));
    out.Entries.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

Result<fs::path> DisabledMcpPath(std::string_view resource) {
  auto dir = StashDir();
  if (!dir) return Fail(dir.error());
  return *dir / StashFileName(resource);
}

// Takes no lock itself; UpdateDisabledMcp calls it with the lock held. An empty list still writes
// a file, since deleting an empty stash is decided there.
Status SaveDisabledMcp(std::string_view resource, const std::vector<DisabledMcpEntry>& entries) {
  auto file = DisabledMcpPath(resource);
  if (!file) return Fail(file.error());
  HK_TRY(MakeStashDir(file->parent_path()));
  auto text = EncodeStash(resource, entries);
  if (!text) return Wrap("marshal disabled stash", text.error());
  // Owner-only, and a link planted at the stash's name is replaced, never
  // written through: the servers' secrets go nowhere else.
  if (auto st = fsx::AtomicWritePrivate(*file, *text); !st)
    return Wrap("write disabled stash " + file->string(), st.error());
  return {};
}

// A missing file is a success holding nullopt, distinct from a read or parse error, so callers
// must test both the result and the optional inside it.
Result<std::optional<DisabledMcpStash>> LoadDisabledMcp(std::string_view resource) {
  auto file = DisabledMcpPath(resource);
  if (!file) return Fail(file.error());
  auto text = fsx::ReadPrivateFileIfExists(*file);
  if (!text) return Wrap("read disabled stash " + file->string(), text.error());
  if (!*text) return std::optional<DisabledMcpStash>();
  auto stash = DecodeStash(**text);
  if (!stash) return Wrap("parse disabled stash " + file->string(), stash.error());
  return std::optional<DisabledMcpStash>(std::move(*stash));
}

Status DropDisabledMcp(std::string_view resource) {
  auto file = DisabledMcpPath(resource);
  if (!file) return Fail(file.error());
  std::error_code ec;
  // This overload returns false without setting ec when the file does not exist, which is what
  // makes a missing stash a success.
  fs::remove(*file, ec);
  if (ec) return Wrap("remove disabled stash " + file->string(), platform::SysError(ec));
  return {};
}

Status UpdateDisabledMcp(
    std::string_view resource,
    const std::function<std::vector<DisabledMcpEntry>(std::vector<DisabledMcpEntry>)>& change) {
  HK_TRY_ASSIGN(fs::path file, DisabledMcpPath(resource));
  HK_TRY_ASSIGN(fs::path lock_path, flock::SharedFileLockPath(file));
  // The lock is held until the function returns, so loading, changing and writing form one step.
  // Waiting is bounded by 30 seconds, after which nothing has been read or changed.
  HK_TRY_ASSIGN(flock::Lock held,
                flock::Acquire(Context::Background(), lock_path, std::chrono::seconds(30)));
  std::vector<DisabledMcpEntry> entries;
  if (auto loaded = LoadDisabledMcp(resource); loaded && *loaded)
    entries = std::move((*loaded)->Entries);
  // Runs with the lock still held, so a slow callback delays other updates of the same stash.
  std::vector<DisabledMcpEntry> kept = change(std::move(entries));
  if (kept.empty()) return DropDisabledMcp(resource);
  return SaveDisabledMcp(resource, kept);
}

}  // namespace hivekit::mcp
