// marketplace: the resource manifest. Every resource folder, whatever its source,
// describes itself in .claude-plugin/plugin.json; this package finds that file,
// decodes it and checks the fields every resource must have before anything is
// installed from the folder.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.hpp"
#include "model/model.hpp"

namespace hivekit::marketplace {

// The manifest of the resource rooted at `dir`, read from exactly
// <dir>/.claude-plugin/plugin.json, decoded and validated. Errors:
// ".claude-plugin/plugin.json 不存在: <path>", "read <path>: ...",
// "parse <path>: ...", "plugin.json 校验失败 <path>: <rule message>".
Result<model::PluginJson> ReadPluginJson(const std::filesystem::path& dir);

// The required-field rules on the manifest's raw bytes: name and version non-empty
// strings, description a string, author an object whose name is a string. The
// first broken rule's message, e.g. "version: String must contain at least 1
// character(s)" or "author.name: 必填字段缺失".
Status ValidatePluginJsonRaw(std::string_view bytes);

// One member of a decoded object must be present and a string (null reads as the
// empty string); with `non_empty` it must not be empty either.
Status RequireStringField(const nlohmann::json& object, std::string_view key, bool non_empty);

}  // namespace hivekit::marketplace
