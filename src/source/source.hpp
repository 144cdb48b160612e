// source: resources that are not fetched from the registry server. Turns a
// source reference (GitHub repository, git URL, plain URL, path inside the index
// repository, local folder) into a ready folder with its manifest and the record
// the lock file keeps, cloning git sources into the source cache and deciding
// when a cached clone may be reused. A folder without a manifest that holds
// standard skill folders gets one derived from them (marketplace::LoadManifest). Also keeps the
// index repository cloned and fresh under the index lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "model/model.hpp"

namespace hivekit::source {

struct ResolveOptions {
  bool Force = false;      // throw any cached clone away and clone again
  bool IgnoreRef = false;  // clone the default branch and record no ref
};

// A resolved resource: its folder, its manifest and where it came from.
struct ParsedSource {
  std::filesystem::path LocalPath;
  model::PluginJson PluginJson;
  model::LockSource LockSource;
};

// What is known about one cached clone.
struct CacheState {
  bool Exists = false;  // the clone folder holds a .git entry
  std::string HeadSHA;  // `git rev-parse HEAD`, empty when it failed
  std::string HeadTag;  // `git describe --tags --exact-match HEAD`, empty when none
};

inline constexpr std::string_view kCacheReuse = "reuse";
inline constexpr std::string_view kCacheReclone = "reclone";

struct CacheDecision {
  std::string Action;  // kCacheReuse or kCacheReclone
  std::string Reason;  // for the debug output
};

// A folder a source points at, before any manifest is read.
struct SourceFolder {
  std::filesystem::path Dir;
  // What the folder goes by when a manifest is derived from its skills: the
  // last element of its path, or for a clone the repository's name.
  std::string Name;
  model::LockSource LockSource;
};

// Clones a source in object form ("github" with `repo`, "git" or "url" with
// `url`; `ref` when given) into the cache and gives the folder `path` names in
// the clone (the clone itself when empty), recorded in the lock source's Path.
// Errors: "<Kind> source 缺少 <field> 字段", "不支持的 source 类型: <source>",
// the clone's, "目录不存在: <path>", "路径不是目录: <path>", and "git source 的
// path 不能指向仓库之外: <path>" for a path that leaves the clone (through a link too).
Result<SourceFolder> FetchSource(const Context& ctx, const model::SourceRef& ref,
                                 ResolveOptions options);

// The commit the remote of a git lock source (github, git, url) names now by
// its recorded ref, or by its default branch with `ignore_ref`; nothing is
// cloned. Errors: gitx::RemoteCommit's, "github 锁条目缺少 repo", "<type> 锁条目缺少
// url", "不是 git 来源: <type>".
Result<std::string> RemoteCommitOf(const Context& ctx, const model::LockSource& src,
                                   bool ignore_ref);

// A local folder by its clean absolute path, recorded as "local". Errors:
// "resolve abs path <path>: ...", "目录不存在: <path>", "路径不是目录: <path>".
Result<SourceFolder> LocalFolder(const std::filesystem::path& path);

// The folder with its manifest (marketplace::LoadManifest, named by the
// folder's Name when derived). Errors: the manifest's.
Result<ParsedSource> LoadSource(SourceFolder folder);

// Resolves a reference in string or object form; relative paths need
// `index_repo_dir` (empty: none). Errors are those of the parse operations, or
// "<Kind> source 缺少 <field> 字段", "不支持的 source 类型: <source>",
// "相对路径 source 需要索引仓库目录，但未提供 indexRepoDir".
Result<ParsedSource> ResolveSource(const Context& ctx, const model::SourceRef& ref,
                                   const std::filesystem::path& index_repo_dir,
                                   ResolveOptions options);

// GitHub repository "owner/repo", cloned from GitHub's public host into the cache.
Result<ParsedSource> ParseGithubSource(const Context& ctx, std::string_view repo,
                                       std::string_view ref, ResolveOptions options);
// A git URL cloned into the cache; the lock source keeps the URL without its password.
Result<ParsedSource> ParseGitSource(const Context& ctx, std::string_view url, std::string_view ref,
                                    ResolveOptions options);
// The same for a plain URL, recorded with type "url".
Result<ParsedSource> ParseURLSource(const Context& ctx, std::string_view url, std::string_view ref,
                                    ResolveOptions options);
// A folder inside the index repository. Errors: "目录不存在: <path>",
// "路径不是目录: <path>", "stat <path>: ...", or the manifest's.
Result<ParsedSource> ParseRelativeSource(std::string_view relative_path,
                                         const std::filesystem::path& index_repo_dir);
// A local folder, recorded by its absolute path. Errors as for relative sources,
// and "resolve abs path <path>: ...".
Result<ParsedSource> ParseLocalSource(const std::filesystem::path& path);

// Whether a cached clone can serve `ref`: only a pinned commit at HEAD or a tag
// on HEAD is reused; no ref, a branch, or anything else clones again.
CacheDecision DecideCacheAction(const CacheState& state, std::string_view ref);

// The cache folder of a GitHub repository: "owner/repo" gives "owner--repo".
// Refuses a name that would be empty, "." or "..".
Result<std::string> GithubCacheName(std::string_view repo);
// The cache folder of a URL: scheme, user-info and ".git" dropped, ":" and "/"
// made "--" ("git@srv:team/tool.git" gives "srv--team--tool"). Refuses a name
// that would be empty, "." or "..".
Result<std::string> URLCacheName(std::string_view url);

// The index repository's URL: HIVEKIT_INDEX_REPO_URL when set, else the build's.
std::string DefaultIndexRepoURL();

// Clones the index repository on first use, and pulls it when `force` is set or
// its freshness stamp has expired, under the index lock (best effort: a lock that
// cannot be had is warned about and skipped). Errors: "resolve index cache dir:
// ...", "clone index repository: ...", "check cache expiry: ...", "pull index
// repository: ...", "touch last update: ...".
Status CloneOrPull(const Context& ctx, bool force);

}  // namespace hivekit::source
