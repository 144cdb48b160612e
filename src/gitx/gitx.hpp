// gitx: the git executable as the program uses it. Clone and pull with the rules
// on which failures count, the last commit's author, the Gitee test, and the
// hiding of credentials that a URL may carry: no text made here shows a password.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace hivekit::gitx {

// Payload of every error from a failed git run, so callers can read git's own
// output. Passwords in URLs are masked in all four fields.
struct GitError {
  std::string Message;  // the error's text
  std::string Stdout;   // captured, untrimmed
  std::string Stderr;   // captured, untrimmed
  int ExitCode = -1;    // git's exit status, -1 when it did not run to one
};

struct CommitAuthor {
  std::string Name;
  std::string Email;
};

// Runs `git <args>` in `dir` (empty: the current folder); the environment is
// inherited. Returns git's standard output. On failure the error's text is
// "git <args> 失败: <stderr, else stdout, trimmed>" or, when git said nothing,
// "git <args>: <why it did not succeed>", with a GitError payload.
Result<std::string> RunGit(const Context& ctx, const std::vector<std::string>& args,
                           const std::filesystem::path& dir = {});

// Clones `url` into `dir`: a branch or tag ref shallowly, a commit ref fully and
// then checked out detached, no ref as the default branch. Cloning an empty
// repository succeeds. Any other failure removes `dir`. A URL or ref that begins
// with "-" is refused before git runs.
Status Clone(const Context& ctx, std::string_view url, const std::filesystem::path& dir,
             std::string_view ref);

// The commit `ref` (a branch, or a tag peeled to its commit; HEAD, the
// default branch, when empty) names in the repository at `url`, as `git
// ls-remote` lists it; nothing is cloned. A commit ref the remote does not
// list as a name is itself. Errors: RunGit's, "<url> 中没有 <ref>", and a URL
// or ref that begins with "-", refused before git runs.
Result<std::string> RemoteCommit(const Context& ctx, std::string_view url, std::string_view ref);

// Fast-forwards the working copy at `dir` from its upstream. An empty remote, a
// vanished upstream branch or a missing remote repository count as success.
Status Pull(const Context& ctx, const std::filesystem::path& dir);

// The author of HEAD in `dir`, or none when git fails or the name is empty.
std::optional<CommitAuthor> GetLatestCommitAuthor(const Context& ctx,
                                                  const std::filesystem::path& dir);

// True when the text names a host on Gitee (gitee.com or gitee.io, sub-domains
// included) in an HTTPS or scp-style URL.
bool IsGiteeURL(std::string_view text);

// True for 7 to 40 hexadecimal digits in either case: a ref naming a commit.
bool IsCommitSHA(std::string_view ref);

// The text with every URL password hidden: "https://user:***@host/...".
std::string MaskUserInfo(std::string_view text);

// The URL without its password, user name kept: "https://user@host/...". Text
// that carries no password comes back unchanged.
std::string StripPassword(std::string_view url);

}  // namespace hivekit::gitx
