// The stages of `add` that other commands reuse: where a resource argument
// points, turning a git URL into a source reference, choosing the target agents, and
// fetching a recorded resource again from the source its lock entry names
// (enable and updateall rebuild installations that way).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "model/model.hpp"
#include "source/source.hpp"

namespace hivekit::workflow {

// Where a resource argument points.
enum class ArgumentKind { kLocal, kGit, kRegistry };

// ".", "..", or "./", "../" or "/" in front: a local folder; a GitHub folder
// address (TreeURL), or before any "#": "git@", "ssh://", "file://", or "https://"
// with ".git" at the end: a git URL; anything else names a registry resource.
ArgumentKind ClassifyArgument(std::string_view arg);

// The folder a browser shows at "https://github.com/<owner>/<repo>/tree/<ref>/<path>"
// (the path may be empty; the ref is the one segment after "tree"): a "github"
// reference with Ref and Path. None for any other text.
std::optional<model::SourceRef> TreeURL(std::string_view url);

// The reference a git argument of add names: a TreeURL, or a git URL with an
// optional "#<ref>", "#<ref>:<path>" or "#:<path>" (a branch, tag or commit, and
// a folder in the repository) made a reference by GitURLToSource.
model::SourceRef GitArgumentToSource(std::string_view arg);

// "owner/repo" when the URL holds GitHub's host followed by ":" or "/", a
// non-empty owner and a non-empty name (cut at the first "." or "/").
std::optional<std::string> ExtractGithubRepo(std::string_view url);

// The object reference of a git URL: source "github" with the repository when
// ExtractGithubRepo finds one in a URL naming GitHub's host, else source "url"
// with the whole URL.
model::SourceRef GitURLToSource(std::string_view url);

// The folder a local path or git argument (as ClassifyArgument reads it) names,
// cloned when it is git. Errors: LocalFolder's and FetchSource's, "<arg> 不是本地
// 目录或 git 地址" for a registry name.
Result<source::SourceFolder> FolderOfArgument(const Context& ctx, std::string_view arg);

// The agents a comma-separated list names, as -a gives them: split at ",",
// trimmed, empty parts dropped, order and repetitions kept. None when the list
// is empty: every detected agent is meant.
std::optional<std::vector<std::string>> NamedAgents(std::string_view list);

// The agents to install into, and whether they were found by detection rather
// than named.
struct AgentChoice {
  std::vector<const agent::AgentAdapter*> Agents;
  bool Detected = false;

  // What to tell the user when detection found several:
  // "检测到多个 Agent，默认全部安装: a, b".
  std::optional<std::string> Note() const;
};

// The agents `named` (detected or not), else every detected agent. Errors:
// GetAdapter's for an unknown name, "未检测到已安装的 Agent。..." when nothing
// is detected.
Result<AgentChoice> ChooseAgents(const std::optional<std::vector<std::string>>& named);

// The claude-code adapter for a plugin install: every agent `named` must be
// claude-code, and Claude Code must be detected.
Result<const agent::AgentAdapter*> ResolvePluginAgent(
    const std::optional<std::vector<std::string>>& named);

// A recorded resource fetched again: a "server" source from the registry (the
// resource `name` at `version`), every other type by ParsedSourceFromLock.
Result<source::ParsedSource> FetchFromLock(const Context& ctx, std::string_view name,
                                           std::string_view version,
                                           const std::filesystem::path& index_dir,
                                           const model::LockSource& src,
                                           source::ResolveOptions options);

// A lock source of type github, git, url, local or relative resolved to a
// folder (a marketplace's plugin when it names one); a missing field or
// another type fails with the lock entry's message
// ("github 锁条目缺少 repo", "不支持的锁条目 source 类型: <type>", ...).
Result<source::ParsedSource> ParsedSourceFromLock(const Context& ctx,
                                                  const std::filesystem::path& index_dir,
                                                  source::ResolveOptions options,
                                                  const model::LockSource& src);

}  // namespace hivekit::workflow
