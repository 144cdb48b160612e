// The disabled-server stash: ~/.hivekit/disabled/<name>.json. It holds the
// servers' definitions as they stood in the agents' files, environment values
// the user typed (tokens, keys) included, so it is owner-only and only ever
// replaced whole.
#include <system_error>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "fsx/fsx.hpp"
#include "mcp/internal.hpp"
#include "mcp/mcp.hpp"
#include "platform/home.hpp"
#include "platform/syserror.hpp"

namespace hivekit::mcp {

namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

Result<fs::path> StashDir() {
  auto home = platform::HomeDir();
  if (!home) return Wrap("resolve home directory", home.error());
  return *home / ".hivekit" / "disabled";
}

std::string StashFileName(std::string_view resource) {
  std::string name;
  for (char c : resource) {
    if (c == '/' || c == '\\' || c == ':')
      name += "__";
    else
      name += c;
  }
  if (name.empty() || name == "." || name == "..") name = "__";
  return name + ".json";
}

Status MakeStashDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (!ec && fs::create_directory(dir, ec))
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return Wrap("mkdir " + dir.string(), platform::SysError(ec));
  return {};
}

ordered_json EncodeStash(std::string_view resource, const std::vector<DisabledMcpEntry>& entries) {
  ordered_json list = ordered_json::array();
  for (const DisabledMcpEntry& e : entries) {
    list.push_back(ordered_json{{"agent", e.Agent},
                                {"scope", e.Scope},
                                {"serverName", e.ServerName},
                                {"config", model::ToJSON(e.Config)}});
  }
  return ordered_json{{"name", std::string(resource)}, {"entries", std::move(list)}};
}

Result<std::string> StringMember(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Sprintf("json: %s: expected a string", key));
  return it->get<std::string>();
}

Result<DisabledMcpStash> DecodeStash(const ordered_json& doc) {
  if (!doc.is_object()) return Fail("json: the stash is not an object");
  DisabledMcpStash out;
  auto name = StringMember(doc, "name");
  if (!name) return Fail(name.error());
  out.Name = std::move(*name);
  auto entries = doc.find("entries");
  if (entries == doc.end() || entries->is_null()) return out;
  if (!entries->is_array()) return Fail("json: entries: expected a list");
  for (const ordered_json& item : *entries) {
    if (!item.is_object()) return Fail("json: entries: expected objects");
    DisabledMcpEntry entry;
    for (auto [key, field] : {std::pair{"agent", &entry.Agent}, std::pair{"scope", &entry.Scope},
                              std::pair{"serverName", &entry.ServerName}}) {
      auto value = StringMember(item, key);
      if (!value) return Fail(value.error());
      *field = std::move(*value);
    }
    if (auto config = item.find("config"); config != item.end() && !config->is_null()) {
      auto parsed = model::McpServerConfigFromJSON(*config);
      if (!parsed) return Fail(parsed.error());
      entry.Config = std::move(*parsed);
    }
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

Status SaveDisabledMcp(std::string_view resource, const std::vector<DisabledMcpEntry>& entries) {
  auto file = DisabledMcpPath(resource);
  if (!file) return Fail(file.error());
  if (auto st = MakeStashDir(file->parent_path()); !st) return st;
  auto text = EncodeJSON(EncodeStash(resource, entries), JsonStyle::kIndented);
  if (!text) return Wrap("marshal disabled stash", text.error());
  // Owner-only, and a link planted at the stash's name is replaced, never
  // written through: the servers' secrets go nowhere else.
  if (auto st = fsx::AtomicWritePrivate(*file, *text); !st)
    return Wrap("write disabled stash " + file->string(), st.error());
  return {};
}

Result<std::optional<DisabledMcpStash>> LoadDisabledMcp(std::string_view resource) {
  auto file = DisabledMcpPath(resource);
  if (!file) return Fail(file.error());
  auto text = fsx::ReadPrivateFileIfExists(*file);
  if (!text) return Wrap("read disabled stash " + file->string(), text.error());
  if (!*text) return std::optional<DisabledMcpStash>();
  ordered_json doc;
  try {
    doc = ordered_json::parse(**text);
  } catch (const nlohmann::json::exception& e) {
    return Wrap("parse disabled stash " + file->string(), internal::JsonError(e));
  }
  auto stash = DecodeStash(doc);
  if (!stash) return Wrap("parse disabled stash " + file->string(), stash.error());
  return std::optional<DisabledMcpStash>(std::move(*stash));
}

Status DropDisabledMcp(std::string_view resource) {
  auto file = DisabledMcpPath(resource);
  if (!file) return Fail(file.error());
  std::error_code ec;
  fs::remove(*file, ec);
  if (ec) return Wrap("remove disabled stash " + file->string(), platform::SysError(ec));
  return {};
}

}  // namespace hivekit::mcp
