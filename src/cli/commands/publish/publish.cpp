// publish [--dry-run] [--type T] [--release-note N]... [--release-note-file F]:
// publishes the package in the working folder to the registry server. The
// manifest is completed and corrected first (author, category, component
// paths; each fix written back at once, also in a dry run), the type decided
// and checked, and only then is the folder packed and uploaded.
#include <filesystem>
#include <system_error>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "cli/commands/commands.hpp"
#include "cli/commands/publish/checks.hpp"
#include "cli/commands/publish/manifest.hpp"
#include "fsx/fsx.hpp"
#include "gitx/gitx.hpp"
#include "logx/logx.hpp"
#include "registry/registry.hpp"
#include "restype/restype.hpp"

namespace hivekit::cli {

namespace {

namespace fs = std::filesystem;
using model::CommandResult;
using model::ordered_json;

constexpr std::size_t kServerNoteLimit = 500;  // code points the server keeps of one note
constexpr char kFallbackCategory[] = "general";
constexpr const char* kCategories[] = {"coding",        "design",  "data",   "deploy",
                                       "documentation", "testing", "general"};

// The manifest as publish works on it: its file, its current text (every fix
// rewrites it) and its decoded form.
struct Manifest {
  fs::path Path;
  std::string Text;
  model::PluginJson Json;

  Status Write(std::string_view key, const ordered_json& value) {
    HK_TRY_ASSIGN(Text, publish::WriteManifestField(Path, Text, key, value));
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
  HK_TRY(m.Write("author", publish::AuthorValue(m.Json.Author)));
  logx::Info(Sprintf("已用%s填充 author.name=%s", via.c_str(), m.Json.Author.Name.c_str()));
  return {};
}

Status NormalizeCategory(Manifest& m) {
  std::string old = m.Json.Category;
  if (!old.empty()) {
    for (const char* allowed : kCategories)
      if (old == allowed) return {};
  }
  m.Json.Category = kFallbackCategory;
  HK_TRY(m.Write("category", kFallbackCategory));
  if (old.empty()) {
    logx::Warn(Sprintf("category 未设置，已自动填充为 %s", kFallbackCategory));
  } else {
    logx::Warn(
        Sprintf("category=\"%s\" 不在合法清单内，已替换为 %s", old.c_str(), kFallbackCategory));
  }
  return {};
}

// Rewrites component paths to the explicit form once, then re-reads the manifest.
std::optional<CommandResult> FixPluginPaths(Manifest& m) {
  publish::PathFixes fixes = publish::NormalizePluginPaths(m.Json);
  if (fixes.Members.empty()) return std::nullopt;
  std::string text = m.Text;
  for (const auto& [key, value] : fixes.Members) {
    auto updated = publish::UpdateTopLevelField(text, key, value);
    if (!updated) return CommandResult::Failure(updated.error().message());
    text = std::move(*updated);
  }
  if (auto st = fsx::AtomicWriteText(m.Path, text); !st)
    return CommandResult::Failure(Wrap("写入 " + m.Path.string(), st.error()).error().message());
  m.Text = std::move(text);
  auto reparsed = model::ParsePluginJson(m.Text);
  if (!reparsed)
    return CommandResult::Failure("补正组件路径后 plugin.json 解析失败: " +
                                  reparsed.error().message());
  m.Json = std::move(*reparsed);
  logx::Info("已把组件路径补成 Claude 要求的显式相对路径（" + Join(fixes.Notes, "；") + "）");
  return std::nullopt;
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

model::CommandResult RunPublish(const Context& ctx, const std::vector<std::string>& args,
                                const model::GlobalOptions&) {
  publish::PublishArgs parsed = publish::ParsePublishArgs(args);
  auto notes = ReleaseNotes(parsed);
  if (!notes) return CommandResult::Failure(notes.error().message());

  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) return CommandResult::Failure("获取工作目录失败: " + ec.message());
  Manifest m{dir / ".claude-plugin" / "plugin.json", {}, {}};
  if (!fs::exists(m.Path, ec))
    return CommandResult::Failure(".claude-plugin/plugin.json 不存在",
                                  "请先运行 hivekit init <name> 初始化资源模板");
  auto text = fsx::ReadFile(m.Path);
  if (!text)
    return CommandResult::Failure(".claude-plugin/plugin.json 解析失败: read " + m.Path.string() +
                                  ": " + text.error().message());
  m.Text = std::move(*text);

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
  } else if (type == model::kResourceTypeSkill) {
    if (auto missing = publish::FindIncompleteSubSkills(dir, m.Json); !missing.empty())
      logx::Warn(
          "Pack 仓库以下 sub-skill 缺少 SKILL.md（不影响发布，但安装后无法被 Claude 发现）: " +
          Join(missing, ", "));
  }

  if (type != model::kResourceTypeMcp)
    for (const std::string& warning : publish::CheckSkillFrontMatter(dir, m.Json))
      logx::Warn(warning);

  if (parsed.DryRun)
    return CommandResult::Ok(Sprintf("dry-run: 将向 server 发布 %s@%s (类型 %s)",
                                     m.Json.Name.c_str(), m.Json.Version.c_str(), type.c_str()));

  auto provider = registry::GetRegistryProvider(ctx);
  registry::LocalPackage pkg{dir, m.Json, type, {}};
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
