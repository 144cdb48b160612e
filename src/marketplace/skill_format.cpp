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

#include "base/printable.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "logx/logx.hpp"
#include "marketplace/internal.hpp"
#include "marketplace/marketplace.hpp"

namespace hivekit::marketplace {

namespace fs = std::filesystem;

namespace {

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

// Why a field that is there gives no usable text (libyaml has resolved an
// alias to the node it names); empty when it does.
std::string FieldFlaw(std::string_view key, const yaml_node_t* node, std::string_view text) {
  std::string k(key);
  if (node->type == YAML_SEQUENCE_NODE) return k + " 是列表，应是一段文字";
  if (node->type == YAML_MAPPING_NODE) return k + " 是映射，应是一段文字";
  if (text.empty()) return k + " 为空";
  return "";
}

// The 0-based line of `block` at which its nesting first passes
// kMaxFrontMatterDepth, counted before libyaml sees it: flow collections by
// their brackets, block ones by the indentation of their lines and the "- " or
// "? " entries that open one more on a line. Brackets count wherever they
// stand, in quotes and comments too, so the count never falls behind
// libyaml's for long; a close in quotes hides an open only at the cost of its
// bytes, which kMaxFrontMatterBytes bounds. None when it stays within.
std::optional<size_t> TooDeep(std::string_view block) {
  int flow = 0;
  std::vector<size_t> columns;  // where the open block collections start
  size_t at = 0;
  for (size_t line = 0; at < block.size(); ++line) {
    std::string_view text = NextLine(block, at);
    if (size_t indent = text.find_first_not_of(' ');
        indent != std::string_view::npos && text[indent] != '#') {
      while (!columns.empty() && columns.back() >= indent) columns.pop_back();
      columns.push_back(indent);
      for (size_t c = indent; c < text.size() && (text[c] == '-' || text[c] == '?') &&
                              (c + 1 == text.size() || text[c + 1] == ' ');) {
        c = text.find_first_not_of(' ', c + 1);
        if (c == std::string_view::npos) break;
        columns.push_back(c);
      }
      if (columns.size() > static_cast<size_t>(kMaxFrontMatterDepth)) return line;
    }
    for (char ch : text) {
      if (ch == '[' || ch == '{') {
        if (++flow > kMaxFrontMatterDepth) return line;
      } else if ((ch == ']' || ch == '}') && flow > 0) {
        --flow;
      }
    }
  }
  return std::nullopt;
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

// Why the SKILL.md at `file` is no skill though its front matter names one.
Error FlawError(const fs::path& file, const SkillFrontMatter& front) {
  return Error(Sprintf("%s 的 front matter 有误: %s", file.c_str(), front.Flaw.c_str()));
}

// The subfolders of `dir` (as "./<prefix><name>") whose SKILL.md agents load;
// `flawed` gets the first flaw found, if none came before.
Result<std::vector<std::string>> LoadableSkills(const fs::path& dir, std::string_view prefix,
                                                std::optional<Error>& flawed) {
  std::vector<std::string> paths;
  std::vector<std::string> skipped;
  for (const std::string& name : SkillFolders(dir)) {
    fs::path file = dir / name / "SKILL.md";
    HK_TRY_ASSIGN(auto front, ReadSkillFrontMatter(file));
    if (front.Loadable()) {
      paths.push_back("./" + std::string(prefix) + name);
    } else {
      skipped.push_back(file.string());
      if (!flawed && !front.Flaw.empty()) flawed = FlawError(file, front);
    }
  }
  if (!paths.empty())
    for (const std::string& file : skipped)
      logx::Warn(Sprintf("跳过 %s：front matter 缺少 name 或 description，Agent 不会加载它",
                         file.c_str()));
  return paths;
}

// The skill's folder is installed under its name, so a title in the front
// matter gives way to the name the skill's own folder goes by.
model::PluginJson SkillManifest(const SkillFrontMatter& front, const std::string& folder_name) {
  model::PluginJson m;
  m.Name = IsSkillName(front.Name) ? front.Name : folder_name;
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

  // The block starts on the file's second line; libyaml counts from zero.
  const std::string_view block = text.substr(body, body_end - body);
  if (block.size() > kMaxFrontMatterBytes)
    return Fail(Sprintf("%s 的 YAML front matter 超过 %zu 字节，不予解析", path.c_str(),
                        kMaxFrontMatterBytes));
  if (auto line = TooDeep(block))
    return Fail(FrontMatterError(path, static_cast<int>(*line) + 2,
                                 Sprintf("嵌套超过 %d 层", kMaxFrontMatterDepth)));
  YamlDocument doc;
  if (auto problem = doc.Load(YamlReadable(block)))
    return Fail(FrontMatterError(path, static_cast<int>(problem->Line) + 2, problem->Why));
  const yaml_node_t* root = doc.Root();
  if (YamlDocument::IsNull(root)) return out;
  if (root->type != YAML_MAPPING_NODE)
    return Fail(FrontMatterError(path, 2, "front matter 应是 key: value 的映射"));
  struct Field {
    std::string_view key;
    std::string* value;
  };
  for (const Field& f : {Field{"name", &out.Name}, Field{"description", &out.Description}}) {
    const yaml_node_t* node = doc.Member(root, f.key);
    if (node == nullptr) continue;
    *f.value = ScalarText(node);
    // The name becomes folder names and is shown in every line about the skill.
    std::string flaw = f.key == "name" && HasControls(*f.value) ? "name 含控制字符"
                                                                : FieldFlaw(f.key, node, *f.value);
    if (flaw.empty()) continue;
    f.value->clear();
    if (out.Flaw.empty()) out.Flaw = std::move(flaw);
  }
  out.Version = ScalarText(doc.Member(doc.Member(root, "metadata"), "version"));
  if (out.Version.empty()) out.Version = ScalarText(doc.Member(root, "version"));
  return out;
}

Result<SkillFrontMatter> ReadSkillFrontMatter(const fs::path& path) {
  HK_TRY_ASSIGN(auto text, internal::ReadRegularFile(path));
  return ParseSkillFrontMatter(text, path);
}

bool IsSkillName(std::string_view name) {
  constexpr size_t kMaxSkillName = 64;
  if (name.empty() || name.size() > kMaxSkillName) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

Result<std::optional<model::PluginJson>> DeriveManifest(const fs::path& dir,
                                                        std::string_view folder_name) {
  std::string name(folder_name.empty() ? dir.filename().string() : std::string(folder_name));
  // A SKILL.md whose name or description is no text says what it meant to
  // be: when nothing else here is a skill, that is the error, not a missing
  // manifest.
  std::optional<Error> flawed;
  if (fs::path root_skill = dir / "SKILL.md"; IsRegularFile(root_skill)) {
    HK_TRY_ASSIGN(auto front, ReadSkillFrontMatter(root_skill));
    if (front.Loadable()) return SkillManifest(front, name);
    if (!front.Flaw.empty()) flawed = FlawError(root_skill, front);
    logx::Debug("deriveManifest: " + root_skill.string() +
                " 的 front matter 缺少 name 或 description");
  }
  HK_TRY_ASSIGN(auto paths, LoadableSkills(dir / "skills", "skills/", flawed));
  if (paths.empty()) {
    HK_TRY_ASSIGN(paths, LoadableSkills(dir, "", flawed));
  }
  if (paths.empty() && flawed) return Fail(std::move(*flawed));
  if (!paths.empty()) return PackManifest(std::move(name), paths);
  // Servers alone, as an agent's own project file holds them.
  if (IsRegularFile(dir / ".mcp.json")) {
    model::PluginJson m;
    m.Name = std::move(name);
    m.Version = kNoVersion;
    return m;
  }
  return std::optional<model::PluginJson>();
}

Result<model::PluginJson> LoadManifest(const fs::path& dir, std::string_view folder_name) {
  auto read = ReadPluginJson(dir);
  if (read || read.error().As<MissingManifest>() == nullptr) return read;
  HK_TRY_ASSIGN(auto derived, DeriveManifest(dir, folder_name));
  if (!derived) return read;
  logx::DebugFunc([&] {
    return "readPluginJson: 无 manifest，按 SKILL.md 推导: name=" + derived->Name +
           " version=" + derived->Version + " skills=" + std::string(derived->Skills.MarshalText());
  });
  return std::move(*derived);
}

}  // namespace hivekit::marketplace
