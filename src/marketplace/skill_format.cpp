// The open skill format: a folder whose SKILL.md opens with YAML front matter
// naming and describing the skill. Most skills found in the wild are such plain
// folders, or repositories of them, without a manifest of their own; they get
// one derived here so that everything after resolution treats them like any
// other resource.
#include <yaml.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "logx/logx.hpp"
#include "marketplace/internal.hpp"
#include "marketplace/marketplace.hpp"

namespace hivekit::marketplace {

namespace fs = std::filesystem;

namespace {

constexpr char kNoVersion[] = "0.0.0";

Error FrontMatterError(const fs::path& path, int line, std::string_view why) {
  return Error(Sprintf("解析 %s 第 %d 行的 YAML front matter 失败: %s", path.c_str(), line,
                       std::string(why).c_str()));
}

// One line of `text` from `at`, without its line break; `at` moves past it.
std::string_view NextLine(std::string_view text, size_t& at) {
  size_t end = text.find('\n', at);
  std::string_view line =
      text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  at = end == std::string_view::npos ? text.size() : end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool IsFence(std::string_view line, std::string_view fence) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line == fence;
}

// Why libyaml refused a text, and the 0-based line it points at.
struct YamlProblem {
  std::string Why;
  size_t Line = 0;
};

// The front matter as libyaml loads it: the first document of the block, its
// anchors resolved. libyaml is C and keeps no state of its own, so it costs a
// command nothing until a SKILL.md is read.
class YamlDocument {
 public:
  YamlDocument() = default;
  YamlDocument(const YamlDocument&) = delete;
  YamlDocument& operator=(const YamlDocument&) = delete;
  ~YamlDocument() {
    if (loaded_) yaml_document_delete(&doc_);
  }

  // What the parser refused, when `text` is not YAML.
  std::optional<YamlProblem> Load(std::string_view text) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return YamlProblem{"内存不足"};
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    loaded_ = yaml_parser_load(&parser, &doc_) != 0;
    std::optional<YamlProblem> problem;
    if (!loaded_) {
      std::string why = parser.problem != nullptr ? parser.problem : "无法解析";
      if (parser.context != nullptr) why = std::string(parser.context) + ": " + why;
      size_t line = parser.problem_mark.line;
      // The reader, which checks the encoding, marks only a byte offset.
      if (parser.error == YAML_READER_ERROR) {
        std::string_view before = text.substr(0, std::min(parser.problem_offset, text.size()));
        line = static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
      }
      problem = YamlProblem{std::move(why), line};
    }
    yaml_parser_delete(&parser);
    return problem;
  }

  const yaml_node_t* Root() { return loaded_ ? yaml_document_get_root_node(&doc_) : nullptr; }

  // The value of the first `key` of a mapping, as a lookup by key reads it.
  const yaml_node_t* Member(const yaml_node_t* map, std::string_view key) {
    if (map == nullptr || map->type != YAML_MAPPING_NODE) return nullptr;
    for (const yaml_node_pair_t* pair = map->data.mapping.pairs.start;
         pair < map->data.mapping.pairs.top; ++pair) {
      const yaml_node_t* k = yaml_document_get_node(&doc_, pair->key);
      if (k != nullptr && k->type == YAML_SCALAR_NODE && Text(k) == key)
        return yaml_document_get_node(&doc_, pair->value);
    }
    return nullptr;
  }

  static std::string_view Text(const yaml_node_t* scalar) {
    return {reinterpret_cast<const char*>(scalar->data.scalar.value), scalar->data.scalar.length};
  }

  // "~", "null" and an empty plain scalar are YAML's null, not text.
  static bool IsNull(const yaml_node_t* node) {
    if (node == nullptr) return true;
    if (node->type != YAML_SCALAR_NODE || node->data.scalar.style != YAML_PLAIN_SCALAR_STYLE)
      return false;
    std::string_view text = Text(node);
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
  }

 private:
  yaml_document_t doc_{};
  bool loaded_ = false;
};

// The block as libyaml will take it. What YAML forbids but editors and other
// YAML readers let through - bytes that are not UTF-8 (a description saved as
// Latin-1), control characters - each becomes U+FFFD, as the program's JSON
// writer renders such bytes anyway: one odd SKILL.md does not stop a pack.
// Line breaks stay, so errors keep their lines.
std::string YamlReadable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const Rune r = DecodeRune(text.substr(at));
    const char32_t c = r.Value;
    const bool allowed =
        r.Length != 0 && (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c < 0x7F) ||
                          c == 0x85 || (c >= 0xA0 && c != 0xFFFE && c != 0xFFFF));
    if (allowed) {
      out.append(text.substr(at, r.Length));
    } else {
      AppendRune(out, 0xFFFD);
    }
    at += r.Length != 0 ? r.Length : 1;
  }
  return out;
}

// A scalar's text, trimmed; empty for a missing, null or non-scalar node, so a
// list where a name belongs reads as no name.
std::string ScalarText(const yaml_node_t* node) {
  if (YamlDocument::IsNull(node) || node->type != YAML_SCALAR_NODE) return "";
  return std::string(TrimSpace(YamlDocument::Text(node)));
}

bool IsRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// The immediate real subfolders of `dir` that hold a SKILL.md, by name; hidden
// ones are left out as a shell's */SKILL.md leaves them out, and links are not
// followed into whatever they point to.
std::vector<std::string> SkillFolders(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (name.starts_with(".") || it->symlink_status(type_ec).type() != fs::file_type::directory ||
        !IsRegularFile(it->path() / "SKILL.md"))
      continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The subfolders of `dir` (as "./<prefix><name>") whose SKILL.md agents load.
Result<std::vector<std::string>> LoadableSkills(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> paths;
  std::vector<std::string> skipped;
  for (const std::string& name : SkillFolders(dir)) {
    fs::path file = dir / name / "SKILL.md";
    HK_TRY_ASSIGN(auto front, ReadSkillFrontMatter(file));
    if (front.Loadable()) {
      paths.push_back("./" + std::string(prefix) + name);
    } else {
      skipped.push_back(file.string());
    }
  }
  if (!paths.empty())
    for (const std::string& file : skipped)
      logx::Warn(Sprintf("跳过 %s：front matter 缺少 name 或 description，Agent 不会加载它",
                         file.c_str()));
  return paths;
}

model::PluginJson SkillManifest(const SkillFrontMatter& front) {
  model::PluginJson m;
  m.Name = front.Name;
  m.Version = front.Version.empty() ? kNoVersion : front.Version;
  m.Description = front.Description;
  // The resource folder is the skill itself.
  m.Skills = model::FlexField::FromString("./");
  return m;
}

model::PluginJson PackManifest(std::string name, const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  names.reserve(paths.size());
  for (const std::string& p : paths) names.push_back(fs::path(p).filename().string());
  model::PluginJson m;
  m.Name = std::move(name);
  m.Version = kNoVersion;
  m.Description = Sprintf("%zu 个 skill: %s", names.size(), Join(names, ", ").c_str());
  m.Skills = model::FlexField::FromStrings(paths);
  return m;
}

}  // namespace

Result<SkillFrontMatter> ParseSkillFrontMatter(std::string_view text, const fs::path& path) {
  SkillFrontMatter out;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t at = 0;
  if (!IsFence(NextLine(text, at), "---")) return out;

  const size_t body = at;
  size_t body_end = std::string_view::npos;
  while (at < text.size()) {
    size_t line_start = at;
    std::string_view line = NextLine(text, at);
    if (IsFence(line, "---") || IsFence(line, "...")) {
      body_end = line_start;
      break;
    }
  }
  if (body_end == std::string_view::npos)
    return Fail(FrontMatterError(path, 1, "开头的 --- 之后没有结束的 --- 行"));
  out.Present = true;

  YamlDocument doc;
  if (auto problem = doc.Load(YamlReadable(text.substr(body, body_end - body)))) {
    // The block starts on the file's second line; libyaml counts from zero.
    return Fail(FrontMatterError(path, static_cast<int>(problem->Line) + 2, problem->Why));
  }
  const yaml_node_t* root = doc.Root();
  if (YamlDocument::IsNull(root)) return out;
  if (root->type != YAML_MAPPING_NODE)
    return Fail(FrontMatterError(path, 2, "front matter 应是 key: value 的映射"));
  out.Name = ScalarText(doc.Member(root, "name"));
  out.Description = ScalarText(doc.Member(root, "description"));
  out.Version = ScalarText(doc.Member(doc.Member(root, "metadata"), "version"));
  if (out.Version.empty()) out.Version = ScalarText(doc.Member(root, "version"));
  return out;
}

Result<SkillFrontMatter> ReadSkillFrontMatter(const fs::path& path) {
  HK_TRY_ASSIGN(auto text, internal::ReadRegularFile(path));
  return ParseSkillFrontMatter(text, path);
}

Result<std::optional<model::PluginJson>> DeriveManifest(const fs::path& dir,
                                                        std::string_view pack_name) {
  if (fs::path root_skill = dir / "SKILL.md"; IsRegularFile(root_skill)) {
    HK_TRY_ASSIGN(auto front, ReadSkillFrontMatter(root_skill));
    if (front.Loadable()) return SkillManifest(front);
    logx::Debug("deriveManifest: " + root_skill.string() +
                " 的 front matter 缺少 name 或 description");
  }
  HK_TRY_ASSIGN(auto paths, LoadableSkills(dir / "skills", "skills/"));
  if (paths.empty()) {
    HK_TRY_ASSIGN(paths, LoadableSkills(dir, ""));
  }
  if (paths.empty()) return std::optional<model::PluginJson>();
  std::string name(pack_name.empty() ? dir.filename().string() : std::string(pack_name));
  return PackManifest(std::move(name), paths);
}

Result<model::PluginJson> LoadManifest(const fs::path& dir, std::string_view pack_name) {
  auto read = ReadPluginJson(dir);
  if (read || read.error().As<MissingManifest>() == nullptr) return read;
  HK_TRY_ASSIGN(auto derived, DeriveManifest(dir, pack_name));
  if (!derived) return read;
  logx::DebugFunc([&] {
    return "readPluginJson: 无 manifest，按 SKILL.md 推导: name=" + derived->Name +
           " version=" + derived->Version + " skills=" + std::string(derived->Skills.MarshalText());
  });
  return std::move(*derived);
}

}  // namespace hivekit::marketplace
