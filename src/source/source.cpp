/*
 * Turns a source reference into a ready folder, its manifest and the record for the lock file.
 * ResolveSource picks a parser by the reference's form. The git-backed ones go through FetchGithub
 * or FetchURL, which name a cache folder, to FetchGit, which gets the clone from CloneToCache and
 * confines the wanted path to it. Relative and local sources skip the cache. Every Parse function
 * ends in LoadSource, which checks the folder and reads the manifest. The clones on disk are the
 * state kept between calls, and DecideCacheAction judges by their HEAD whether one can serve
 * again.
 */
#include "source/source.hpp"

#include <optional>
#include <system_error>

#include "base/cleanpath.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "cache/cache.hpp"
#include "gitx/gitx.hpp"
#include "logx/logx.hpp"
#include "marketplace/marketplace.hpp"
#include "platform/syserror.hpp"
#include "source/internal.hpp"

namespace hivekit::source {

namespace fs = std::filesystem;

namespace internal {

Status CheckFolder(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  // A missing path can set `ec` as well, so it is tested first; otherwise it would be reported as
  // a failed stat.
  if (st.type() == fs::file_type::not_found) return Fail("目录不存在: " + path.string());
  if (ec) return Wrap("stat " + path.string(), platform::PathError("stat", path, ec));
  if (!fs::is_directory(st)) return Fail("路径不是目录: " + path.string());
  return {};
}

std::optional<std::string> CleanRelative(std::string_view path) {
  std::string clean = CleanPath(std::string(path)).generic_string();
  if (clean == ".") return std::string();
  // Relies on the cleaning above having folded inner dots: "a/../../b" is "../b" by now and is
  // refused, while a folder named "..a" passes.
  if (fs::path(clean).is_absolute() || clean == ".." || clean.starts_with("../"))
    return std::nullopt;
  return clean;
}

Result<fs::path> FolderInside(const fs::path& root, const std::string& sub,
                              const std::string& escape) {
  if (sub.empty()) return root;
  fs::path dir = root / sub;
  // Runs before links are resolved, so that a missing folder gets its own error and not the
  // `escape` message.
  HK_TRY(CheckFolder(dir));
  std::error_code ec;
  // Both sides are resolved because the root may itself be reached through a link, and its folders
  // would then look foreign to the unresolved root. A real folder /c/x against the real root /c/r
  // comes out as "../x" and is refused.
  fs::path real = fs::canonical(dir, ec);
  fs::path real_root = fs::canonical(root, ec);
  if (ec || real.lexically_relative(real_root).string().starts_with("..")) return Fail(escape);
  return dir;
}

}  // namespace internal

namespace {

const char* BoolText(bool b) { return b ? "true" : "false"; }

// Joins as Go's filepath.Join does: a second part that starts with "/" stays
// below the first instead of replacing it.
fs::path JoinPath(const fs::path& dir, std::string_view rel) {
  return CleanPath(dir.string() + "/" + std::string(rel));
}

Result<std::string> CheckCacheName(std::string name, std::string_view origin) {
  // A reclone removes the cache folder: a name that is empty or a dot entry
  // would point the removal at the whole cache.
  if (name.empty() || name == "." || name == "..") {
    // `origin` may be a URL with credentials in it, so it is masked before it enters the message.
    return Fail(
        Sprintf("无法为 source 生成有效的缓存目录名: %s", gitx::MaskUserInfo(origin).c_str()));
  }
  return name;
}

// The text without the whole prefix `p` when it starts with it.
std::string_view CutPrefix(std::string_view s, std::string_view p) {
  return StartsWith(s, p) ? s.substr(p.size()) : s;
}

std::string CacheStateJSON(const CacheState& state) {
  // Ordered, so that the debug line shows the fields in the order they are added here.
  nlohmann::ordered_json j;
  j["exists"] = state.Exists;
  j["headSha"] = state.HeadSHA;
  j["headTag"] = state.HeadTag;
  auto text = EncodeJSON(j, JsonStyle::kCompact);
  return text ? *text : j.dump();
}

CacheState InspectCache(const Context& ctx, const fs::path& dir) {
  CacheState state;
  std::error_code ec;
  // Without a .git of its own the folder counts as a miss and git is not run: git would search the
  // parent folders and could answer for another repository.
  if (!fs::exists(fs::symlink_status(dir / ".git", ec))) return state;
  state.Exists = true;
  // A failed git call is no error here. The field stays empty, which DecideCacheAction treats as
  // no match, so the worst outcome is a new clone.
  if (auto sha = gitx::RunGit(ctx, {"rev-parse", "HEAD"}, dir)) state.HeadSHA = TrimSpace(*sha);
  if (auto tag = gitx::RunGit(ctx, {"describe", "--tags", "--exact-match", "HEAD"}, dir))
    state.HeadTag = TrimSpace(*tag);
  return state;
}

// Brings the cache folder `name` up to date with `url` at `ref`; returns it.
Result<fs::path> CloneToCache(const Context& ctx, std::string_view url, std::string_view name,
                              std::string_view ref, bool force, bool ignore_ref) {
  auto resources = cache::GetCacheResourcesDir();
  if (!resources) return Wrap("resolve cache resources dir", resources.error());
  // `name` must have passed CheckCacheName, since this folder is removed as a whole below.
  const fs::path dir = *resources / name;
  // An ignored ref becomes an empty one, and DecideCacheAction reclones on that, so `ignore_ref`
  // brings a fresh default branch even without `force`.
  const std::string effective_ref = ignore_ref ? "" : std::string(ref);
  // Log lines and errors use this masked form; the clone itself needs the full `url`.
  const std::string shown_url = gitx::MaskUserInfo(url);
  logx::DebugFunc([&] {
    return Sprintf("cloneToCache: url=%s cloneDir=%s ref=%s force=%s ignoreRef=%s",
                   shown_url.c_str(), dir.c_str(),
                   effective_ref.empty() ? "<none>" : effective_ref.c_str(), BoolText(force),
                   BoolText(ignore_ref));
  });

  if (force) {
    logx::Debug("cloneToCache: force=true → reclone");
  } else {
    const CacheState state = InspectCache(ctx, dir);
    const CacheDecision decision = DecideCacheAction(state, effective_ref);
    logx::DebugFunc([&] {
      return Sprintf("cloneToCache decision: %s (%s); state=%s", decision.Action.c_str(),
                     decision.Reason.c_str(), CacheStateJSON(state).c_str());
    });
    if (decision.Action == kCacheReuse) return dir;
  }

  std::error_code ec;
  // git refuses to clone into a folder that is not empty, so the old clone goes first. On a cache
  // miss there is nothing to remove, which remove_all does not count as an error.
  fs::remove_all(dir, ec);
  if (ec) return Wrap("remove cache dir " + dir.string(), platform::SysError(ec));
  if (auto cloned = gitx::Clone(ctx, url, dir, effective_ref); !cloned) {
    return Wrap("git clone " + shown_url, cloned.error());
  }
  return dir;
}

// Leaves Ref and Commit unset; for git-backed sources FetchGit fills them in, and Path too.
model::LockSource MakeLockSource(std::string type, std::string repo, std::string url,
                                 std::string path) {
  model::LockSource ls;
  ls.Type = std::move(type);
  ls.Repo = std::move(repo);
  ls.URL = std::move(url);
  ls.Path = std::move(path);
  return ls;
}

// The name a repository of skills without a manifest goes by: the last element
// of its URL or "owner/repo", without ".git" (the cache folder's name would
// carry the host and owner).
std::string RepositoryName(std::string_view url) {
  std::string_view s = url;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (EndsWith(s, ".git")) s.remove_suffix(4);
  // ":" ends the host in the short ssh form, so "git@srv:tool.git" gives "tool" although it has no
  // slash.
  size_t cut = s.find_last_of("/:");
  return std::string(cut == std::string_view::npos ? s : s.substr(cut + 1));
}

// A repository must not hand over the user's own folders: a path that leaves
// the clone, lexically or through a link on the way, is refused.
Result<SourceFolder> FetchGit(const Context& ctx, std::string_view url, std::string_view name,
                              std::string_view ref, std::string_view path, ResolveOptions options,
                              model::LockSource lock_source) {
  const std::string escape = "git source 的 path 不能指向仓库之外: " + std::string(path);
  // The lexical check comes before the clone, so a bad path costs no download and leaves the cache
  // as it was. Links can be judged only once the files are there, which FolderInside does below.
  std::optional<std::string> relative = internal::CleanRelative(path);
  if (!relative) return Fail(escape);
  const std::string& sub = *relative;
  HK_TRY_ASSIGN(auto clone, CloneToCache(ctx, url, name, ref, options.Force, options.IgnoreRef));
  HK_TRY_ASSIGN(auto dir, internal::FolderInside(clone, sub, escape));
  lock_source.Ref = options.IgnoreRef ? "" : std::string(ref);
  lock_source.Path = sub;
  // The commit is what was really checked out, whatever the ref said. When git cannot tell, the
  // entry goes without it and the fetch still succeeds.
  if (auto head = gitx::RunGit(ctx, {"rev-parse", "HEAD"}, clone))
    lock_source.Commit = TrimSpace(*head);
  // With the path "skills/pdf" the name is "pdf".
  std::string folder_name = sub.empty() ? RepositoryName(url) : fs::path(sub).filename().string();
  return SourceFolder{dir, std::move(folder_name), std::move(lock_source)};
}

// Used by both FetchGithub and RemoteCommitOf, so that a lookup asks the same remote the clone
// came from; the lock entry keeps just the repo.
std::string GithubURL(std::string_view repo) {
  return "https://github.com/" + std::string(repo) + ".git";
}

Result<SourceFolder> FetchGithub(const Context& ctx, std::string_view repo, std::string_view ref,
                                 std::string_view path, ResolveOptions options) {
  HK_TRY_ASSIGN(auto name, GithubCacheName(repo));
  const std::string url = GithubURL(repo);
  return FetchGit(ctx, url, name, ref, path, options,
                  MakeLockSource("github", std::string(repo), "", ""));
}

// git and url sources differ only in the type their lock entry records. A
// committed lock file must not carry a token; git's credential helpers supply
// it again when the source is restored.
Result<SourceFolder> FetchURL(const Context& ctx, std::string type, std::string_view url,
                              std::string_view ref, std::string_view path, ResolveOptions options) {
  // The type is no part of the name, so a "git" and a "url" source with the same URL share one
  // cache folder.
  HK_TRY_ASSIGN(auto name, URLCacheName(url));
  return FetchGit(ctx, url, name, ref, path, options,
                  MakeLockSource(std::move(type), "", gitx::StripPassword(url), ""));
}

Result<ParsedSource> FromFolder(const fs::path& dir, model::LockSource lock_source) {
  return LoadSource(SourceFolder{dir, dir.filename().string(), std::move(lock_source)});
}

// "owner/repo": exactly one "/" with something on both sides.
bool LooksLikeGithubRepo(std::string_view text) {
  size_t slash = text.find('/');
  // "a/b" passes; "/b", "a/" and "a/b/c" do not. "./b" passes as well, which is why ResolveSource
  // also tests for a leading dot.
  return slash != std::string_view::npos && slash > 0 && slash + 1 < text.size() &&
         text.find('/', slash + 1) == std::string_view::npos;
}

}  // namespace

Result<std::string> GithubCacheName(std::string_view repo) {
  std::string name;
  // No "/" survives the loop, so the result is a single element below the cache folder.
  for (char c : repo) {
    if (c == '/') {
      name += "--";
    } else {
      name += c;
    }
  }
  return CheckCacheName(std::move(name), repo);
}

Result<std::string> URLCacheName(std::string_view url) {
  std::string_view s = url;
  s = StartsWith(s, "http://") ? CutPrefix(s, "http://") : CutPrefix(s, "https://");
  // Everything up to the last "@" of the first line goes, user-info included.
  std::string_view first_line = s.substr(0, s.find('\n'));
  if (size_t at = first_line.rfind('@'); at != std::string_view::npos) s = s.substr(at + 1);
  if (EndsWith(s, ".git")) s.remove_suffix(4);
  std::string name;
  for (char c : s) {
    if (c == ':' || c == '/') {
      name += "--";
    } else {
      name += c;
    }
  }
  return CheckCacheName(std::move(name), url);
}

CacheDecision DecideCacheAction(const CacheState& state, std::string_view ref) {
  const std::string r(ref);
  if (!state.Exists) return {std::string(kCacheReclone), "cache miss"};
  if (ref.empty()) {
    return {std::string(kCacheReclone), "no ref → must refresh to default branch HEAD"};
  }
  // Only a ref shaped like a commit is compared with HEAD's SHA: a short tag or
  // branch ("1", "beef") must not pass for a prefix of it.
  const std::string& sha = state.HeadSHA;
  // An abbreviated commit is a prefix of HEAD's SHA; the last test covers the reverse. An empty
  // SHA must be ruled out first, because it is a prefix of any ref and would make an unreadable
  // HEAD look like a match.
  if (!sha.empty() && gitx::IsCommitSHA(ref) &&
      (sha == r || StartsWith(sha, r) || StartsWith(r, sha))) {
    return {std::string(kCacheReuse), Sprintf("HEAD SHA %s matches ref", sha.c_str())};
  }
  if (!state.HeadTag.empty() && state.HeadTag == r) {
    return {std::string(kCacheReuse), Sprintf("HEAD tag %s matches ref", state.HeadTag.c_str())};
  }
  // Branches end up here: the remote may have moved on, and the local clone cannot tell.
  return {std::string(kCacheReclone),
          Sprintf("ref=%s mutable or not matched; refetching", r.c_str())};
}

Result<ParsedSource> LoadSource(SourceFolder folder) {
  // For relative sources and for the root of a clone this is the first check that the folder
  // exists.
  HK_TRY(internal::CheckFolder(folder.Dir));
  HK_TRY_ASSIGN(auto manifest, marketplace::LoadManifest(folder.Dir, folder.Name));
  // The moves come last, since LoadManifest above still reads the folder's path and name.
  return ParsedSource{std::move(folder.Dir), std::move(manifest), std::move(folder.LockSource)};
}

Result<SourceFolder> FetchSource(const Context& ctx, const model::SourceRef& ref,
                                 ResolveOptions options) {
  if (ref.Source == "git") {
    // An empty field is refused here by name; further on it would surface as an unusable cache
    // folder name.
    if (ref.URL.empty()) return Fail("Git source 缺少 url 字段");
    return FetchURL(ctx, "git", ref.URL, ref.Ref, ref.Path, options);
  }
  if (ref.Source == "url") {
    if (ref.URL.empty()) return Fail("URL source 缺少 url 字段");
    return FetchURL(ctx, "url", ref.URL, ref.Ref, ref.Path, options);
  }
  if (ref.Source == "github") {
    if (ref.Repo.empty()) return Fail("GitHub source 缺少 repo 字段");
    return FetchGithub(ctx, ref.Repo, ref.Ref, ref.Path, options);
  }
  return Fail("不支持的 source 类型: " + ref.Source);
}

Result<std::string> RemoteCommitOf(const Context& ctx, const model::LockSource& src,
                                   bool ignore_ref) {
  const std::string ref = ignore_ref ? "" : src.Ref;
  if (src.Type == "github") {
    if (src.Repo.empty()) return Fail("github 锁条目缺少 repo");
    return gitx::RemoteCommit(ctx, GithubURL(src.Repo), ref);
  }
  if (src.Type == "git" || src.Type == "url") {
    if (src.URL.empty()) return Fail(src.Type + " 锁条目缺少 url");
    return gitx::RemoteCommit(ctx, src.URL, ref);
  }
  // "local" and "relative" entries have no remote to ask and end here.
  return Fail("不是 git 来源: " + src.Type);
}

Result<SourceFolder> LocalFolder(const fs::path& path) {
  fs::path abs = path;
  // The working directory is looked up just for relative paths, so an absolute one resolves even
  // when that lookup would fail.
  if (!abs.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return Wrap("resolve abs path " + path.string(), platform::SysError(ec));
    abs = JoinPath(cwd, path.string());
  }
  // Must precede filename(): for a path with a trailing slash, such as "/a/b/", that would be
  // empty and the folder would have no name.
  abs = CleanPath(abs);
  HK_TRY(internal::CheckFolder(abs));
  // A local entry carries its folder in the URL field; Path stays empty.
  return SourceFolder{abs, abs.filename().string(), MakeLockSource("local", "", abs.string(), "")};
}

Result<ParsedSource> ParseGithubSource(const Context& ctx, std::string_view repo,
                                       std::string_view ref, ResolveOptions options) {
  HK_TRY_ASSIGN(auto folder, FetchGithub(ctx, repo, ref, "", options));
  return LoadSource(std::move(folder));
}

Result<ParsedSource> ParseGitSource(const Context& ctx, std::string_view url, std::string_view ref,
                                    ResolveOptions options) {
  HK_TRY_ASSIGN(auto folder, FetchURL(ctx, "git", url, ref, "", options));
  return LoadSource(std::move(folder));
}

Result<ParsedSource> ParseURLSource(const Context& ctx, std::string_view url, std::string_view ref,
                                    ResolveOptions options) {
  HK_TRY_ASSIGN(auto folder, FetchURL(ctx, "url", url, ref, "", options));
  return LoadSource(std::move(folder));
}

Result<ParsedSource> ParseRelativeSource(std::string_view relative_path,
                                         const fs::path& index_repo_dir) {
  // The path is recorded as written, not joined, so the lock entry does not depend on where the
  // index repository lies.
  return FromFolder(JoinPath(index_repo_dir, relative_path),
                    MakeLockSource("relative", "", "", std::string(relative_path)));
}

Result<ParsedSource> ParseLocalSource(const fs::path& path) {
  HK_TRY_ASSIGN(auto folder, LocalFolder(path));
  return LoadSource(std::move(folder));
}

Result<ParsedSource> ResolveSource(const Context& ctx, const model::SourceRef& ref,
                                   const fs::path& index_repo_dir, ResolveOptions options) {
  if (ref.IsObject) {
    HK_TRY_ASSIGN(auto folder, FetchSource(ctx, ref, options));
    return LoadSource(std::move(folder));
  }

  const std::string& text = ref.Str;
  // Tested before the GitHub form, because "git@srv:team/tool" has exactly one slash and would
  // pass for "owner/repo". String references carry no ref, so the git-backed ones clone anew each
  // time.
  if (EndsWith(text, ".git") || StartsWith(text, "git@")) {
    return ParseGitSource(ctx, text, "", options);
  }
  // "tools/pdf" is thus a GitHub repository; a folder of the index repository needs the leading
  // dot, as in "./pdf", or a text with no slash or several.
  if (LooksLikeGithubRepo(text) && !StartsWith(text, ".")) {
    return ParseGithubSource(ctx, text, "", options);
  }
  if (!index_repo_dir.empty()) return ParseRelativeSource(text, index_repo_dir);
  return Fail("相对路径 source 需要索引仓库目录，但未提供 indexRepoDir");
}

}  // namespace hivekit::source
