#include "gitx/gitx.hpp"

#include <iterator>
#include <system_error>

#include "base/strings.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"

namespace hivekit::gitx {
namespace {

// Clears any configured proxy for one command: Gitee is reached directly.
const std::vector<std::string> kNoProxyArgs = {"-c", "http.proxy=", "-c", "https.proxy="};

// Pull failures that only say there is nothing to pull.
constexpr std::string_view kHarmlessPullErrors[] = {"empty repository", "Couldn't find remote ref",
                                                    "no such ref", "doesn't match any",
                                                    "does not appear to be a git repository"};

struct UserInfo {
  size_t password_begin;  // just after the ":" of user:password
  size_t password_end;    // at the "@"
};

bool EndsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == '\'' || c == '"' || c == '<' || c == '>' ||
         c == '`' || static_cast<unsigned char>(c) <= ' ';
}

// The password of the first URL at or after `from`, if it has one; `next` is
// where scanning may continue.
std::optional<UserInfo> FindPassword(std::string_view text, size_t from, size_t& next) {
  for (;;) {
    size_t scheme_end = text.find("://", from);
    if (scheme_end == std::string_view::npos) {
      next = text.size();
      return std::nullopt;
    }
    size_t begin = scheme_end + 3;
    size_t end = begin;
    while (end < text.size() && !EndsAuthority(text[end])) ++end;
    next = end;
    std::string_view authority = text.substr(begin, end - begin);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      size_t colon = authority.substr(0, at).find(':');
      if (colon != std::string_view::npos) return UserInfo{begin + colon + 1, begin + at};
    }
    from = end;
  }
}

bool RemoveAll(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return !ec;
}

Error GitFailure(std::string message, const std::string& out, const std::string& err,
                 int exit_code) {
  GitError payload{message, MaskUserInfo(out), MaskUserInfo(err), exit_code};
  return Error(std::move(message), std::move(payload));
}

}  // namespace

std::string MaskUserInfo(std::string_view text) {
  std::string out;
  size_t copied = 0, from = 0, next = 0;
  while (auto info = FindPassword(text, from, next)) {
    out.append(text.substr(copied, info->password_begin - copied));
    out.append("***");
    copied = info->password_end;
    from = next;
  }
  out.append(text.substr(copied));
  return out;
}

std::string StripPassword(std::string_view url) {
  size_t next = 0;
  auto info = FindPassword(url, 0, next);
  if (!info) return std::string(url);
  std::string out(url.substr(0, info->password_begin - 1));  // drops the ":" too
  out.append(url.substr(info->password_end));
  return out;
}

bool IsCommitSHA(std::string_view ref) {
  if (ref.size() < 7 || ref.size() > 40) return false;
  for (char c : ref) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool IsGiteeURL(std::string_view text) {
  if (text.empty()) return false;
  const std::string lower = ToLowerAscii(text);
  for (std::string_view host : {"gitee.com", "gitee.io"}) {
    for (size_t pos = lower.find(host); pos != std::string::npos; pos = lower.find(host, pos + 1)) {
      bool starts =
          pos == 0 || lower[pos - 1] == '@' || lower[pos - 1] == '/' || lower[pos - 1] == '.';
      size_t after = pos + host.size();
      bool ends = after == lower.size() || lower[after] == ':' || lower[after] == '/';
      if (starts && ends) return true;
    }
  }
  return false;
}

Result<std::string> RunGit(const Context& ctx, const std::vector<std::string>& args,
                           const std::filesystem::path& dir) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string joined = MaskUserInfo(Join(args, " "));

  auto run = platform::RunProcess(ctx, argv, {dir, {}});
  if (!run && platform::AsMissingProgram(run.error()))
    return std::unexpected(GitFailure(run.error().message(), "", "", -1));
  if (!run) {
    return std::unexpected(
        GitFailure("git " + joined + ": " + MaskUserInfo(run.error().message()), "", "", -1));
  }
  if (run->Success()) return std::move(run->Stdout);

  std::string_view detail = TrimSpace(run->Stderr);
  if (detail.empty()) detail = TrimSpace(run->Stdout);
  std::string message = detail.empty() ? "git " + joined + ": " + run->FailureText(ctx)
                                       : "git " + joined + " 失败: " + MaskUserInfo(detail);
  return std::unexpected(GitFailure(std::move(message), run->Stdout, run->Stderr, run->ExitCode));
}

Result<std::string> RemoteCommit(const Context& ctx, std::string_view url, std::string_view ref) {
  if (StartsWith(url, "-")) {
    return Fail(Sprintf("非法的 git 地址（不能以 \"-\" 开头）: %s", MaskUserInfo(url).c_str()));
  }
  if (StartsWith(ref, "-")) {
    return Fail(Sprintf("非法的 git ref（不能以 \"-\" 开头）: %s", std::string(ref).c_str()));
  }
  const std::string wanted = ref.empty() ? "HEAD" : std::string(ref);
  std::vector<std::string> args;
  if (IsGiteeURL(url)) args = kNoProxyArgs;
  args.insert(args.end(), {"ls-remote", std::string(url), wanted, wanted + "^{}"});
  HK_TRY_ASSIGN(auto listed, RunGit(ctx, args));
  // A tag's own line names the tag object; its peeled line ("^{}") the
  // commit, which is what a clone checks out.
  const std::string candidates[] = {"refs/tags/" + wanted + "^{}", "refs/heads/" + wanted,
                                    "refs/tags/" + wanted, wanted};
  std::string best;
  size_t rank = std::size(candidates);
  for (const std::string& line : Split(listed, '\n')) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view name = TrimSpace(std::string_view(line).substr(tab + 1));
    for (size_t i = 0; i < rank; ++i) {
      if (name != candidates[i]) continue;
      best = line.substr(0, tab);
      rank = i;
      break;
    }
  }
  if (!best.empty()) return best;
  // A commit is no name the remote lists: it is what it names.
  if (IsCommitSHA(ref)) return std::string(ref);
  return Fail(Sprintf("%s 中没有 %s", MaskUserInfo(url).c_str(), wanted.c_str()));
}

Status Clone(const Context& ctx, std::string_view url, const std::filesystem::path& dir,
             std::string_view ref) {
  // Values from index entries and committed lock files must never reach git as
  // options; "--" below covers the URL, this covers both in plain words.
  if (StartsWith(url, "-")) {
    return Fail(Sprintf("非法的 git 地址（不能以 \"-\" 开头）: %s", MaskUserInfo(url).c_str()));
  }
  if (StartsWith(ref, "-")) {
    return Fail(Sprintf("非法的 git ref（不能以 \"-\" 开头）: %s", std::string(ref).c_str()));
  }

  std::vector<std::string> args;
  if (IsGiteeURL(url)) args = kNoProxyArgs;
  args.push_back("clone");
  const bool sha = IsCommitSHA(ref);
  if (!ref.empty() && !sha) {
    args.insert(args.end(), {"--branch", std::string(ref), "--depth", "1"});
  }
  args.insert(args.end(), {"--", std::string(url), dir.string()});

  if (auto cloned = RunGit(ctx, args); !cloned) {
    const auto* git = cloned.error().As<GitError>();
    if (git && Contains(git->Stderr, "empty repository")) return {};
    RemoveAll(dir);
    return Fail(cloned.error());
  }
  if (sha) {
    auto checkout = RunGit(ctx, {"-C", dir.string(), "checkout", "--detach", std::string(ref)});
    if (!checkout) {
      RemoveAll(dir);
      return Fail(checkout.error());
    }
  }
  return {};
}

Status Pull(const Context& ctx, const std::filesystem::path& dir) {
  std::string origin;
  if (auto url = RunGit(ctx, {"remote", "get-url", "origin"}, dir)) origin = TrimSpace(*url);

  std::vector<std::string> args;
  if (IsGiteeURL(origin)) args = kNoProxyArgs;
  args.insert(args.end(), {"pull", "--ff-only"});
  auto pulled = RunGit(ctx, args, dir);
  if (pulled) return {};
  if (const auto* git = pulled.error().As<GitError>()) {
    for (std::string_view harmless : kHarmlessPullErrors)
      if (Contains(git->Stderr, harmless)) return {};
  }
  return Fail(pulled.error());
}

std::optional<CommitAuthor> GetLatestCommitAuthor(const Context& ctx,
                                                  const std::filesystem::path& dir) {
  auto out = RunGit(ctx, {"log", "-1", "--format=%an%n%ae"}, dir);
  if (!out) return std::nullopt;
  auto parts = Split(*out, '\n');
  CommitAuthor author;
  if (!parts.empty()) author.Name = TrimSpace(parts[0]);
  if (parts.size() > 1) author.Email = TrimSpace(parts[1]);
  if (author.Name.empty()) return std::nullopt;
  return author;
}

}  // namespace hivekit::gitx
