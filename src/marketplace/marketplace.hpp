// marketplace: the resource manifest. Every resource folder, whatever its source,
// describes itself in .claude-plugin/plugin.json; this package finds that file,
// decodes it and checks the fields every resource must have before anything is
// installed from the folder. A folder without one that holds skills in the open
// skill format (SKILL.md with YAML front matter) gets a manifest derived from them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "model/model.hpp"

namespace hivekit::marketplace {

// The payload of the "不存在" error: the folder has no manifest (and, from
// LoadManifest, no skills to derive one from either).
struct MissingManifest {
  std::filesystem::path Dir;  // the folder that has none
};

// What the user can do about a folder that is no resource.
inline constexpr std::string_view kMissingManifestSuggestion =
    "请在目录中放一个 front matter 含 name 和 description 的 SKILL.md，或运行 hivekit init <name> "
    "初始化资源模板";

// The version a resource that names none is installed and recorded as.
inline constexpr std::string_view kNoVersion = "0.0.0";

// The manifest of the resource rooted at `dir`, read from exactly
// <dir>/.claude-plugin/plugin.json, decoded and validated; without a version it
// is kNoVersion. Errors:
// ".claude-plugin/plugin.json 不存在: <path>" (payload MissingManifest),
// "read <path>: ...", "parse <path>: ...", "plugin.json 校验失败 <path>: <rule message>".
Result<model::PluginJson> ReadPluginJson(const std::filesystem::path& dir);

// The manifest every resolved folder is installed by: ReadPluginJson's, or, when
// the folder has none, the one DeriveManifest gives (skills, or servers). A folder that is neither
// fails with ReadPluginJson's "不存在" error; bad front matter fails with its own.
Result<model::PluginJson> LoadManifest(const std::filesystem::path& dir,
                                       std::string_view folder_name);

// The manifest of a folder without one, when it holds skills that agents load:
// a SKILL.md at its root whose front matter names the skill and describes it
// makes it that skill (version from the front matter, else "0.0.0", and
// "skills": "./"), named as the front matter names it when that IsSkillName,
// else after the folder; otherwise such skills in skills/*/ (or, when there
// are none, in */) make it a pack named after the folder, of version "0.0.0",
// that lists them; a .mcp.json alone makes it an MCP resource named after the
// folder, of version "0.0.0". The folder's name is `folder_name` (for a clone, its
// repository's), or the last element of `dir` when that is empty. None when the folder is neither,
// except when a SKILL.md there has a front matter whose name or description is no usable text: then
// the error "<path> 的 front matter 有误: <Flaw>" for the first such file (the one at the root
// first). Other errors are those of ReadSkillFrontMatter.
Result<std::optional<model::PluginJson>> DeriveManifest(const std::filesystem::path& dir,
                                                        std::string_view folder_name);

// Whether agents register a skill under `name`: 1 to 64 lower-case letters,
// digits and hyphens. A title such as "Hook Development" is none.
bool IsSkillName(std::string_view name);

// What a SKILL.md says about itself in the YAML block between its opening "---"
// line and the next "---" (or "...") line.
struct SkillFrontMatter {
  bool Present = false;  // the file opens with such a block
  // "name"; empty when absent, blank, not a scalar or holding a control character
  std::string Name;
  std::string Description;  // "description"; empty when absent, blank or not a scalar
  std::string Version;      // "metadata.version", else "version"; empty when neither
  // What is wrong with the first of name and description that is there but no
  // usable text, e.g. "name 是列表，应是一段文字" or "description 为空"; empty
  // when both are text or absent.
  std::string Flaw;
  // Agents load only a skill that has both.
  bool Loadable() const { return !Name.empty() && !Description.empty(); }
};

// The largest front matter read, and the deepest nesting of its collections
// (flow or block): the parser's time grows with the square of the nesting, and
// a SKILL.md is anyone's file.
inline constexpr std::size_t kMaxFrontMatterBytes = 32 * 1024;
inline constexpr int kMaxFrontMatterDepth = 64;

// The front matter of `text`, the content of the SKILL.md at `path`. Errors,
// with the file's line: "解析 <path> 第 <n> 行的 YAML front matter 失败: <why>"
// (nesting deeper than kMaxFrontMatterDepth among them: "嵌套超过 64 层"); a
// block above kMaxFrontMatterBytes, before any parsing: "<path> 的 YAML front
// matter 超过 32768 字节，不予解析".
Result<SkillFrontMatter> ParseSkillFrontMatter(std::string_view text,
                                               const std::filesystem::path& path);
// The same, read from the regular file at `path` (links to pipes or devices are
// refused). Errors also "open|read <path>: ...".
Result<SkillFrontMatter> ReadSkillFrontMatter(const std::filesystem::path& path);

// The field rules on the manifest's raw bytes: name a non-empty string without
// control characters; where they are given, version a non-empty string,
// description a string and author an object whose name is a string. The first
// broken rule's message, e.g. "name: 必填字段缺失", "name: 不能含控制字符",
// "version: String must contain at least 1 character(s)" or "author.name: 必填字段缺失".
Status ValidatePluginJsonRaw(std::string_view bytes);

// One member of a decoded object must be present and a string (null reads as the
// empty string); with `non_empty` it must not be empty either.
Status RequireStringField(const nlohmann::json& object, std::string_view key, bool non_empty);

}  // namespace hivekit::marketplace
