/*
 * Maps text arguments and lock entries to source references, and resolves those to folders or
 * parsed sources. An argument is classified first, and a git one becomes a reference through
 * TreeURL or GitURLToSource; a lock entry builds its reference from its recorded fields instead.
 * Choosing agents is separate: a missing list means detection, a present one is looked up name by
 * name.
 */
#include "workflow/source.hpp"

#include "base/strings.hpp"
#include "source/claude_marketplace.hpp"
#include "workflow/registry_add.hpp"

namespace hivekit::workflow {

namespace {

constexpr std::string_view kGithubHost = "github.com";
constexpr char kPluginOnlyClaude[] = "Claude Plugin 目前只支持 claude-code";

// Path is left at its default; callers that mean a folder inside the repository set it afterwards.
model::SourceRef ObjectRef(std::string source, std::string repo, std::string url, std::string ref) {
  model::SourceRef r;
  r.IsObject = true;
  r.Source = std::move(source);
  r.Repo = std::move(repo);
  r.URL = std::move(url);
  r.Ref = std::move(ref);
  return r;
}

}  // namespace

ArgumentKind ClassifyArgument(std::string_view arg) {
  // "." and ".." are folders; a registry name is one plain path segment.
  if (arg == "." || arg == ".." || arg.starts_with("./") || arg.starts_with("../") ||
      arg.starts_with("/"))
    return ArgumentKind::kLocal;
  // Tested ahead of the .git rule, because a tree address need not end in .git and would otherwise
  // count as a registry name.
  if (TreeURL(arg)) return ArgumentKind::kGit;
  std::string_view url = arg.substr(0, arg.find('#'));
  if (url.starts_with("git@") || url.starts_with("ssh://") || url.starts_with("file://") ||
      (url.starts_with("https://") && url.ends_with(".git")))
    return ArgumentKind::kGit;
  return ArgumentKind::kRegistry;
}

std::optional<model::SourceRef> TreeURL(std::string_view url) {
  constexpr std::string_view kPrefix = "https://github.com/";
  if (!url.starts_with(kPrefix)) return std::nullopt;
  url = url.substr(0, url.find_first_of("?#"));
  std::vector<std::string> parts = Split(url.substr(kPrefix.size()), '/');
  // Dropping empty parts makes doubled and trailing slashes harmless: o/r/tree/main/ gives four
  // parts and an empty folder.
  std::erase(parts, "");
  if (parts.size() < 4 || parts[2] != "tree") return std::nullopt;
  // For o/r/tree/main/a/b the parts after the fourth are a and b, so Ref becomes main and Path
  // a/b.
  std::vector<std::string> folder(parts.begin() + 4, parts.end());
  model::SourceRef ref = ObjectRef("github", parts[0] + "/" + parts[1], "", parts[3]);
  ref.Path = Join(folder, "/");
  return ref;
}

model::SourceRef GitArgumentToSource(std::string_view arg) {
  if (auto tree = TreeURL(arg)) return *tree;
  size_t hash = arg.find('#');
  model::SourceRef ref = GitURLToSource(arg.substr(0, hash));
  if (hash == std::string_view::npos) return ref;
  std::string_view fragment = arg.substr(hash + 1);
  size_t colon = fragment.find(':');
  // Without a colon substr(0, npos) takes the whole fragment. #v1:a/b gives Ref v1 and Path a/b,
  // #:a/b gives an empty Ref, and #v1 leaves Path unset.
  ref.Ref = std::string(fragment.substr(0, colon));
  if (colon != std::string_view::npos) ref.Path = std::string(fragment.substr(colon + 1));
  return ref;
}

std::optional<std::string> ExtractGithubRepo(std::string_view url) {
  size_t host = url.find(kGithubHost);
  if (host == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(host + kGithubHost.size());
  // The separator must follow the host directly: github.com.example/o/r is turned down here
  // because a dot comes next.
  if (rest.empty() || (rest.front() != ':' && rest.front() != '/')) return std::nullopt;
  rest.remove_prefix(1);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  std::string_view owner = rest.substr(0, slash);
  std::string_view name = rest.substr(slash + 1);
  // Cuts off a .git ending and deeper path segments: r.git and r/x both leave r.
  name = name.substr(0, name.find_first_of("/."));
  if (name.empty()) return std::nullopt;
  return std::string(owner) + "/" + std::string(name);
}

model::SourceRef GitURLToSource(std::string_view url) {
  if (Contains(url, kGithubHost)) {
    // The host can appear without an owner and name behind it; such a URL falls through and is
    // kept whole as a url source.
    if (auto repo = ExtractGithubRepo(url)) return ObjectRef("github", *repo, "", "");
  }
  return ObjectRef("url", "", std::string(url), "");
}

std::optional<std::vector<std::string>> NamedAgents(std::string_view list) {
  if (list.empty()) return std::nullopt;
  std::vector<std::string> parts;
  for (const std::string& part : Split(list, ',')) {
    std::string_view name = TrimSpace(part);
    if (!name.empty()) parts.emplace_back(name);
  }
  return parts;
}

std::optional<std::string> AgentChoice::Note() const {
  // Silent for agents the user named and for a single detected one, where there was no choice to
  // report.
  if (!Detected || Agents.size() <= 1) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(Agents.size());
  for (const agent::AgentAdapter* a : Agents) names.push_back(a->Name());
  return "检测到多个 Agent，默认全部安装: " + Join(names, ", ");
}

Result<AgentChoice> ChooseAgents(const std::optional<std::vector<std::string>>& named) {
  AgentChoice choice;
  if (named) {
    for (const std::string& name : *named) {
      // The first name without an adapter ends the call with its error, so no partial choice comes
      // back.
      HK_TRY_ASSIGN(auto adapter, agent::GetAdapter(name));
      choice.Agents.push_back(adapter);
    }
    return choice;
  }
  choice.Agents = agent::DetectAgents();
  choice.Detected = true;
  if (choice.Agents.empty())
    return Fail("未检测到已安装的 Agent。请使用 -a 参数指定 Agent，或安装 Claude Code / Cursor");
  return choice;
}

Result<const agent::AgentAdapter*> ResolvePluginAgent(
    const std::optional<std::vector<std::string>>& named) {
  // A missing list counts as an empty one: the loop rejects nothing and detection below decides.
  for (const std::string& part : named.value_or(std::vector<std::string>{})) {
    if (part != "claude-code")
      return Fail(
          std::string(kPluginOnlyClaude) +
          Sprintf("，但 -a 指定了 %s；若该能力也要支持其它 Agent，请另外发布 type=skill 的资源",
                  part.c_str()));
  }
  HK_TRY_ASSIGN(auto adapter, agent::GetAdapter("claude-code"));
  if (!adapter->Detect())
    return Fail("未检测到 Claude Code，无法安装 Claude Plugin；请先安装并至少运行一次 Claude Code");
  return adapter;
}

Result<source::ParsedSource> FetchFromLock(const Context& ctx, std::string_view name,
                                           std::string_view version,
                                           const std::filesystem::path& index_dir,
                                           const model::LockSource& src,
                                           source::ResolveOptions options) {
  // index_dir and src's other fields play no part on this branch; the registry is asked by name
  // and version.
  if (src.Type == "server") return FetchFromRegistry(ctx, name, version, options);
  return ParsedSourceFromLock(ctx, index_dir, options, src);
}

Result<source::SourceFolder> FolderOfArgument(const Context& ctx, std::string_view arg) {
  switch (ClassifyArgument(arg)) {
    case ArgumentKind::kLocal:
      return source::LocalFolder(std::string(arg));
    case ArgumentKind::kGit:
      return source::FetchSource(ctx, GitArgumentToSource(arg), {});
    case ArgumentKind::kRegistry:
      // Leaves the switch for the failure below, since a registry name has no folder to offer
      // here.
      break;
  }
  return Fail(Sprintf("%s 不是本地目录或 git 地址", std::string(arg).c_str()));
}

Result<source::ParsedSource> ParsedSourceFromLock(const Context& ctx,
                                                  const std::filesystem::path& index_dir,
                                                  source::ResolveOptions options,
                                                  const model::LockSource& src) {
  // A plugin name takes precedence over Type, so the type checks below don't run for such an
  // entry.
  if (!src.Plugin.empty()) return source::MarketplacePluginFromLock(ctx, src, options);
  const std::string& type = src.Type;
  if (type == "github") {
    if (src.Repo.empty()) return Fail("github 锁条目缺少 repo");
    model::SourceRef ref = ObjectRef("github", src.Repo, "", src.Ref);
    ref.Path = src.Path;
    return source::ResolveSource(ctx, ref, index_dir, options);
  }
  if (type == "git" || type == "url") {
    if (src.URL.empty()) return Fail(type + " 锁条目缺少 url");
    // The recorded type is passed on as the reference's Source, so git and url entries stay
    // distinct although they are built alike.
    model::SourceRef ref = ObjectRef(type, "", src.URL, src.Ref);
    ref.Path = src.Path;
    return source::ResolveSource(ctx, ref, index_dir, options);
  }
  if (type == "local") {
    // URL wins when both fields are set, the same order IsServerDefinition reads them in.
    const std::string& path = src.URL.empty() ? src.Path : src.URL;
    if (path.empty()) return Fail("local 锁条目缺少 url/path");
    HK_TRY_ASSIGN(auto parsed, source::ParseLocalSource(path));
    // A folder recorded relative to the project stays so: the project's lock
    // file restores it wherever the project is.
    if (src.URL.empty() && std::filesystem::path(path).is_relative()) parsed.LockSource = src;
    return parsed;
  }
  if (type == "relative") {
    if (src.Path.empty()) return Fail("relative 锁条目缺少 path");
    return source::ParseRelativeSource(src.Path, index_dir);
  }
  return Fail("不支持的锁条目 source 类型: " + type);
}

}  // namespace hivekit::workflow
