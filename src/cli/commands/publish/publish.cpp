// publish [--dry-run] [--type T] [--release-note N]... [--release-note-file F]
// [--set-version V]:
// publishes the package in the working folder to the registry server. The
// manifest is completed and corrected first (author, category, component
// paths), the type decided and checked, what the archive would hold checked
// to run where it is installed; only then are the fixes written back (also in
// a dry run) and the folder packed and uploaded. A folder holding only a
// SKILL.md is published with a manifest made from its front matter.
#include <filesystem>
#include <system_error>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "cli/commands/commands.hpp"
#include "cli/commands/publish/checks.hpp"
#include "cli/commands/publish/manifest.hpp"
#include "fsx/fsx.hpp"
#include "gitx/gitx.hpp"
#include "logx/logx.hpp"
#include "marketplace/marketplace.hpp"
#include "mcp/mcp.hpp"
#include "registry/registry.hpp"
#include "restype/restype.hpp"
#include "tarx/tarx.hpp"

namespace hivekit::cli {

namespace {

namespace fs = std::filesystem;
using model::CommandResult;
using model::ordered_json;

// Used only to decide on a warning; the note itself is passed on uncut.
constexpr std::size_t kServerNoteLimit = 500;  // code points the server keeps of one note
// Has to be one of kCategories, or the value written by one run would be replaced again by the
// next.
constexpr char kFallbackCategory[] = "general";
constexpr const char* kCategories[] = {"coding",        "design",  "data",   "deploy",
                                       "documentation", "testing", "general"};

// The manifest as publish works on it: its file (none when the folder is a
// plain skill and the manifest exists only for the archive), the text as read,
// the text with every fix so far and its decoded form. Fixes are made here and
// written once, only after every check has passed, so that a refused publish
// leaves the author's file as it was.
struct Manifest {
  fs::path Path;
  std::string Original;
  std::string Text;
  model::PluginJson Json;
  // What each fix did, told once it is written.
  std::vector<std::pair<bool, std::string>> Notes;  // (is a warning, text)

  Status Set(std::string_view key, const ordered_json& value) {
    auto updated = publish::UpdateTopLevelField(Text, key, value);
    if (!updated)
      return Wrap("update " + std::string(key) + " in " + Path.string(), updated.error());
    Text = std::move(*updated);
    return {};
  }

  Status Write() const {
    if (Path.empty() || Text == Original) return {};
    if (auto st = fsx::AtomicWriteText(Path, Text); !st)
      return Wrap("write " + Path.string(), st.error());
    return {};
  }
};

// Fills a blank author name from the login, else from the last git commit.
Status FillAuthorName(const Context& ctx, const fs::path& dir, Manifest& m) {
  if (!TrimSpace(m.Json.Author.Name).empty()) return {};
  std::string via;
  std::string name(TrimSpace(registry::ReadUsername()));
  if (!name.empty()) {
    m.Json.Author.Name = name;
    via = "当前登录用户";
  } else if (auto git = gitx::GetLatestCommitAuthor(ctx, dir); git && !git->Name.empty()) {
    m.Json.Author.Name = git->Name;
    if (TrimSpace(m.Json.Author.Email).empty()) m.Json.Author.Email = git->Email;
    via = "git 最近一次提交";
  } else {
    return {};
  }
  HK_TRY(m.Set("author", publish::AuthorValue(m.Json.Author)));
  m.Notes.emplace_back(
      false, Sprintf("已用%s填充 author.name=%s", via.c_str(), m.Json.Author.Name.c_str()));
  return {};
}

Status NormalizeCategory(Manifest& m) {
  std::string old = m.Json.Category;
  if (!old.empty()) {
    for (const char* allowed : kCategories)
      if (old == allowed) return {};
  }
  m.Json.Category = kFallbackCategory;
  HK_TRY(m.Set("category", kFallbackCategory));
  m.Notes.emplace_back(true, old.empty()
                                 ? Sprintf("category 未设置，已自动填充为 %s", kFallbackCategory)
                                 : Sprintf("category=\"%s\" 不在合法清单内，已替换为 %s",
                                           old.c_str(), kFallbackCategory));
  return {};
}

// Gives component paths the explicit form, then decodes the manifest again.
std::optional<CommandResult> FixPluginPaths(Manifest& m) {
  publish::PathFixes fixes = publish::NormalizePluginPaths(m.Json);
  if (fixes.Members.empty()) return std::nullopt;
  for (const auto& [key, value] : fixes.Members) {
    auto updated = publish::UpdateTopLevelField(m.Text, key, value);
    if (!updated) return CommandResult::Failure(updated.error().message());
    m.Text = std::move(*updated);
  }
  auto reparsed = model::ParsePluginJson(m.Text);
  if (!reparsed)
    return CommandResult::Failure("补正组件路径后 plugin.json 解析失败: " +
                                  reparsed.error().message());
  m.Json = std::move(*reparsed);
  m.Notes.emplace_back(
      false, "已把组件路径补成 Claude 要求的显式相对路径（" + Join(fixes.Notes, "；") + "）");
  return std::nullopt;
}

// The manifest a folder holding only a skill in the open format is published
// with: the one `add` derives from its SKILL.md, the version from --set-version
// or from the front matter. It exists only inside the archive.
std::optional<CommandResult> ManifestFromSkill(const fs::path& dir, const std::string& version,
                                               Manifest& m) {
  constexpr char kNeedsFrontMatter[] =
      "SKILL.md 的 front matter 需写明 name 和 description（Agent 据此加载 Skill）";
  auto front = marketplace::ReadSkillFrontMatter(dir / "SKILL.md");
  if (!front) return CommandResult::Failure(front.error().message(), kNeedsFrontMatter);
  if (!front->Loadable()) {
    std::vector<std::string> lacking;
    if (front->Name.empty()) lacking.push_back("name");
    if (front->Description.empty()) lacking.push_back("description");
    return CommandResult::Failure("SKILL.md 的 front matter 缺少 " + Join(lacking, " 和 "),
                                  kNeedsFrontMatter);
  }
  std::string chosen = !version.empty() ? version : front->Version;
  if (chosen.empty())
    return CommandResult::Failure("SKILL.md 没有版本号",
                                  "在 front matter 的 metadata.version 中写明版本，或用 hivekit "
                                  "publish --set-version <版本>");
  auto derived = marketplace::DeriveManifest(dir, "");
  if (!derived || !*derived)
    return CommandResult::Failure(derived ? "无法从 SKILL.md 生成 manifest"
                                          : derived.error().message());
  ordered_json manifest{{"name", (*derived)->Name},
                        {"version", chosen},
                        {"description", (*derived)->Description},
                        {"author", ordered_json{{"name", ""}}},
                        {"skills", (*derived)->Skills.FirstPath()},
                        {"category", kFallbackCategory}};
  auto text = EncodeJSON(manifest, JsonStyle::kIndented);
  if (!text) return CommandResult::Failure(text.error().message());
  m.Text = m.Original = *text + "\n";
  auto decoded = model::ParsePluginJson(m.Text);
  if (!decoded) return CommandResult::Failure(decoded.error().message());
  m.Json = std::move(*decoded);
  return std::nullopt;
}

// The manifest of the package in `dir`: its own, read and checked, or one
// made from a SKILL.md at its top when it has none.
std::optional<CommandResult> LoadManifest(const fs::path& dir, const publish::PublishArgs& args,
                                          Manifest& m) {
  const fs::path path = dir / ".claude-plugin" / "plugin.json";
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    std::error_code skill_ec;
    if (fs::symlink_status(dir / "SKILL.md", skill_ec).type() == fs::file_type::regular)
      return ManifestFromSkill(dir, args.Version, m);
    return CommandResult::Failure(".claude-plugin/plugin.json 不存在",
                                  "请先运行 hivekit init <name> 初始化资源模板");
  }
  if (!args.Version.empty())
    return CommandResult::Failure(
        "--set-version 只用于没有 .claude-plugin/plugin.json 的 Skill 目录",
        "请修改 .claude-plugin/plugin.json 中的 version");
  m.Path = path;
  auto text = fsx::ReadFile(path);
  if (!text)
    return CommandResult::Failure(".claude-plugin/plugin.json 解析失败: read " + path.string() +
                                  ": " + text.error().message());
  m.Text = m.Original = std::move(*text);

  constexpr char kCheckManifest[] = "请检查 .claude-plugin/plugin.json 格式是否符合规范";
  auto decoded = model::ParsePluginJson(m.Text);
  if (!decoded)
    return CommandResult::Failure("plugin.json 校验失败: " + decoded.error().message(),
                                  kCheckManifest);
  m.Json = std::move(*decoded);
  if (m.Json.Name.empty())
    return CommandResult::Failure(
        "plugin.json 校验失败: name: String must contain at least 1 character(s)", kCheckManifest);
  if (m.Json.Version.empty())
    return CommandResult::Failure(
        "plugin.json 校验失败: version: String must contain at least 1 character(s)",
        kCheckManifest);
  return std::nullopt;
}

// Refuses what would arrive unable to run: a server no agent can start, or a
// file that servers or hooks name and the archive would not hold.
std::optional<CommandResult> CheckRunnable(const fs::path& dir, const Manifest& m,
                                           const tarx::PackOptions& pack,
                                           const std::vector<std::string>& packed) {
  for (const publish::ServerList& list : publish::PackageServerLists(dir, m.Json)) {
    mcp::ServerMap servers;
    for (const auto& [name, server] : list.Servers.items())
      if (auto config = model::McpServerConfigFromJSON(server)) servers.emplace(name, *config);
    if (auto st = mcp::RequireTransport(servers); !st)
      return CommandResult::Failure(st.error().message());
  }
  auto missing = publish::FindUnpackedReferences(dir, m.Json, pack.Rules, packed);
  if (missing.empty()) return std::nullopt;
  const char* kept =
      pack.Rules == tarx::PackRules::kWhole
          ? "发布包不含 .git、node_modules、.DS_Store 和以 . 开头的顶层文件与目录（.claude-plugin、"
            ".mcp.json 除外）"
          : "发布包只保留顶层的 .claude-plugin、skills、commands、agents、hooks、mcp 目录和 "
            ".mcp.json、README*、LICENSE* 文件";
  return CommandResult::Failure(
      "以下被引用的路径不在发布包中，安装后无法运行:\n" + publish::IndentErrors(missing),
      std::string(kept) +
          "；请把 MCP server 及其文件移到 mcp/ 下，并把引用改为 ${CLAUDE_PLUGIN_ROOT}/mcp/...");
}

// The release notes in argument order, then the note file's text.
Result<std::vector<std::string>> ReleaseNotes(const publish::PublishArgs& args) {
  std::vector<std::string> notes = args.ReleaseNotes;
  if (args.ReleaseNoteFile.empty()) return notes;
  auto text = fsx::ReadNamedFile(args.ReleaseNoteFile);
  if (!text)
    return Fail("读取 --release-note-file " + Quote(args.ReleaseNoteFile) +
                " 失败: " + text.error().message());
  std::string note(TrimSpace(*text));
  if (note.empty()) return notes;
  if (RuneCount(note) > kServerNoteLimit)
    logx::Warn(
        "更新说明文件超过 500 字,服务端会截断为 500 字;如需完整保留请精简,或按空行拆成多条(每条 "
        "≤500 字)");
  notes.push_back(std::move(note));
  return notes;
}

}  // namespace

std::span<const Option> PublishOptions() { return publish::kPublishOptions; }

model::CommandResult RunPublish(const Context& ctx, const std::vector<std::string>& args,
                                const model::GlobalOptions&) {
  publish::PublishArgs parsed = publish::ParsePublishArgs(args);
  auto notes = ReleaseNotes(parsed);
  if (!notes) return CommandResult::Failure(notes.error().message());

  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) return CommandResult::Failure("获取工作目录失败: " + ec.message());
  Manifest m;
  if (auto failed = LoadManifest(dir, parsed, m)) return *failed;

  if (auto st = FillAuthorName(ctx, dir, m); !st)
    return CommandResult::Failure(st.error().message());
  if (auto st = NormalizeCategory(m); !st) return CommandResult::Failure(st.error().message());

  restype::ResolveInput in;
  in.Publishing = true;
  in.FlagType = parsed.Type;
  in.Manifest = m.Json;
  in.Dir = dir;
  auto resolved = restype::Resolve(in);
  if (!resolved) return restype::RestypeCommandResult(resolved.error());
  for (const std::string& warning : resolved->Warnings) logx::Warn(warning);
  const std::string& type = resolved->Type;

  if (auto errs = publish::ValidateRequiredFields(m.Json); !errs.empty())
    return CommandResult::Failure("必填字段校验失败:\n" + publish::IndentErrors(errs));
  if (auto errs = publish::ValidateTypeSpecific(type, dir, m.Json); !errs.empty())
    return CommandResult::Failure("类型校验失败:\n" + publish::IndentErrors(errs));

  if (type == model::kResourceTypePlugin) {
    if (auto failed = FixPluginPaths(m)) return *failed;
    if (auto errs = publish::ValidatePluginManifest(dir, m.Json); !errs.empty())
      return CommandResult::Failure("Claude Plugin 校验失败:\n" + publish::IndentErrors(errs),
                                    "请修正 .claude-plugin/plugin.json 后重新发布");
  }

  // A plugin's code, and a skill folder's own files, may be in folders of any name.
  tarx::PackOptions pack;
  if (type == model::kResourceTypePlugin || restype::IsSkillFolder(dir, m.Json))
    pack.Rules = tarx::PackRules::kWhole;
  if (m.Path.empty()) pack.Manifest = m.Text;
  auto packed = tarx::PackedPaths(dir, pack);
  if (!packed) return CommandResult::Failure(packed.error().message());
  if (auto failed = CheckRunnable(dir, m, pack, *packed)) return *failed;

  if (type == model::kResourceTypeSkill) {
    if (auto missing = publish::FindIncompleteSubSkills(dir, m.Json); !missing.empty())
      logx::Warn(
          "Pack 仓库以下 sub-skill 缺少 SKILL.md（不影响发布，但安装后无法被 Claude 发现）: " +
          Join(missing, ", "));
  }
  if (type != model::kResourceTypeMcp)
    for (const std::string& warning : publish::CheckSkillFrontMatter(dir, m.Json))
      logx::Warn(warning);

  if (auto st = m.Write(); !st) return CommandResult::Failure(st.error().message());
  for (const auto& [warning, text] : m.Notes) warning ? logx::Warn(text) : logx::Info(text);

  if (parsed.DryRun) {
    std::vector<std::string> files;
    for (const std::string& path : *packed)
      if (!path.ends_with('/')) files.push_back(path);
    std::vector<std::string> lines{
        Sprintf("dry-run: 将向 server 发布 %s@%s (类型 %s)", m.Json.Name.c_str(),
                m.Json.Version.c_str(), type.c_str()),
        Sprintf("将打包 %zu 个文件:", files.size())};
    for (const std::string& file : files) lines.push_back("  " + file);
    return CommandResult::Ok(Join(lines, "\n"), ordered_json{{"files", files}});
  }

  auto provider = registry::GetRegistryProvider(ctx);
  registry::LocalPackage pkg{dir, m.Json, type, pack};
  registry::PublishOptions options;
  options.ReleaseNotes = std::move(*notes);
  auto published = provider->Publish(ctx, pkg, options);
  if (!published) return CommandResult::Failure("server 发布失败: " + published.error().message());
  ordered_json data{
      {"name", published->Name}, {"version", published->Version}, {"backend", "server"}};
  return CommandResult::Ok(
      Sprintf("已发布到 server: %s@%s", published->Name.c_str(), published->Version.c_str()),
      std::move(data));
}

}  // namespace hivekit::cli
