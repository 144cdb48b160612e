#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "base/decode.hpp"
#include "base/jsondepth.hpp"
#include "base/printable.hpp"
#include "base/strings.hpp"
#include "logx/logx.hpp"
#include "marketplace/internal.hpp"
#include "marketplace/marketplace.hpp"
#include "platform/file.hpp"
#include "platform/mapfile.hpp"
#include "platform/syserror.hpp"

namespace hivekit::marketplace {

namespace fs = std::filesystem;

namespace internal {

Result<std::string> ReadRegularFile(const fs::path& path) {
  auto fd = platform::OpenFileToRead(path);
  if (!fd) return Wrap("open " + path.string(), fd.error());
  auto text = platform::ReadToEnd(*fd);
  if (!text) return Fail(platform::PathError("read", path, platform::ErrnoOf(text.error())));
  return text;
}

}  // namespace internal

namespace {

// What the folder holds instead, for the debug line of a missing manifest.
std::string DescribeFolder(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Sprintf("readPluginJson ENOENT: dir=%s (无法读取目录)", dir.c_str());
  nlohmann::json names = nlohmann::json::array();
  // A listing that fails midway ends the loop, and the names gathered so far are still reported.
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // File names need not be UTF-8, and dump would throw on such bytes without the replace handler.
  return Sprintf("readPluginJson ENOENT: dir=%s actual contents=%s", dir.c_str(),
                 names.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

// The decoded JSON value the way a typed decoder sees it: a missing document is
// no object, null is an empty one.
Result<nlohmann::json> DecodeObject(std::string_view bytes) {
  HK_TRY(jsonraw::CheckDepth(bytes));
  nlohmann::json v = nlohmann::json::parse(bytes, nullptr, false);
  if (v.is_discarded()) return Fail("invalid JSON");
  if (v.is_null()) return nlohmann::json::object();
  if (!v.is_object()) return decode::Expected({}, "an object", decode::KindNameOfTree(v));
  return v;
}

}  // namespace

Status RequireStringField(const nlohmann::json& object, std::string_view key, bool non_empty) {
  // On a value that is not an object, find gives end(), so the key counts as missing.
  std::string k(key);
  auto it = object.find(k);
  if (it == object.end()) return Fail(k + ": 必填字段缺失");
  // null decodes to the empty string, so it meets "is a string" but not "non-empty".
  if (!it->is_string() && !it->is_null()) return Fail(k + ": 必须是 string");
  // The null test must come first, because get_ref throws on a value that is not a string.
  if (non_empty && (it->is_null() || it->get_ref<const std::string&>().empty())) {
    return Fail(k + ": String must contain at least 1 character(s)");
  }
  return {};
}

Status ValidatePluginJsonRaw(std::string_view bytes) {
  HK_TRY_ASSIGN(auto decoded, DecodeObject(bytes));
  const nlohmann::json& raw = decoded;
  HK_TRY(RequireStringField(raw, "name", true));
  // The name becomes folder names and is shown in every line about the resource.
  if (HasControls(raw.at("name").get_ref<const std::string&>()))
    return Fail("name: 不能含控制字符");
  // Claude Code asks a plugin for its name alone, and the official plugins
  // count on it: the other fields are checked only when they are there.
  if (raw.contains("version")) HK_TRY(RequireStringField(raw, "version", true));
  if (raw.contains("description")) HK_TRY(RequireStringField(raw, "description", false));

  auto author = raw.find("author");
  if (author == raw.end()) return {};
  if (!author->is_object() && !author->is_null()) return Fail("author: 必须是 object");
  const nlohmann::json& fields = author->is_null() ? nlohmann::json::object() : *author;
  if (auto ok = RequireStringField(fields, "name", false); !ok) {
    return Fail("author." + ok.error().message());
  }
  return {};
}

Result<model::PluginJson> ReadPluginJson(const fs::path& dir) {
  fs::path manifest = dir / ".claude-plugin" / "plugin.json";
  logx::DebugFunc([&] { return Sprintf("readPluginJson: manifestPath=%s", manifest.c_str()); });

  auto bytes = internal::ReadRegularFile(manifest);
  if (!bytes) {
    if (platform::ErrnoOf(bytes.error()) == ENOENT) {
      logx::DebugFunc([&] { return DescribeFolder(dir); });
      return Fail(Error(Sprintf(".claude-plugin/plugin.json 不存在: %s", manifest.c_str()),
                        MissingManifest{dir}));
    }
    return Wrap("read " + manifest.string(), bytes.error());
  }

  // Decoding first means a field of the wrong JSON type is reported by the
  // decoder, before the required-field rules look at it.
  if (auto deep = jsonraw::CheckDepth(*bytes); !deep)
    return Wrap("parse " + manifest.string(), deep.error());
  auto parsed = model::ParsePluginJson(*bytes);
  if (!parsed) return Wrap("parse " + manifest.string(), parsed.error());
  if (auto ok = ValidatePluginJsonRaw(*bytes); !ok) {
    return Wrap("plugin.json 校验失败 " + manifest.string(), ok.error());
  }
  if (parsed->Version.empty()) parsed->Version = kNoVersion;

  logx::DebugFunc([&] {
    return "readPluginJson OK: name=" + parsed->Name + " version=" + parsed->Version +
           " skills=" + std::string(parsed->Skills.MarshalText()) +
           " commands=" + std::string(parsed->Commands.MarshalText()) +
           " mcpServers=" + std::string(parsed->McpServers.MarshalText());
  });
  return parsed;
}

}  // namespace hivekit::marketplace
