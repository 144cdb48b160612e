// Real git repositories for tests, built in a temporary folder that also serves
// as HOME: bare "remote" repositories reached by file:// URLs, commits, tags and
// branches on them, and redirection of other URL prefixes (GitHub's host, an
// scp-style host) to those remotes through git's url.<base>.insteadOf given in
// the environment, so nothing ever leaves the machine.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.hpp"
#include "platform/process.hpp"
#include "support/resource_fixture.hpp"
#include "support/scoped_env.hpp"

namespace hivekit::testsupport {

using Files = std::map<std::string, std::string>;  // relative path -> content

inline void WriteFiles(const std::filesystem::path& dir, const Files& files) {
  for (const auto& [rel, content] : files) WriteFile(dir / rel, content);
}

class GitSandbox {
 public:
  GitSandbox() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hivekit-git-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = std::filesystem::canonical(pattern);
    std::filesystem::create_directories(Home());
    std::ofstream(Home() / ".gitconfig")
        << "[user]\n\tname = Fixture Bot\n\temail = bot@example.test\n"
        << "[init]\n\tdefaultBranch = main\n"
        << "[advice]\n\tdetachedHead = false\n";
    env_.Set("HOME", Home().string());
    env_.Set("XDG_CONFIG_HOME", (Home() / ".config").string());
    env_.Set("GIT_CONFIG_NOSYSTEM", "1");
    env_.Set("GIT_TERMINAL_PROMPT", "0");
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CONFIG_GLOBAL",
                             "GIT_CONFIG_COUNT", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL",
                             "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_CONFIG_PARAMETERS"})
      env_.Unset(name);
  }
  ~GitSandbox() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  GitSandbox(const GitSandbox&) = delete;
  GitSandbox& operator=(const GitSandbox&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path Home() const { return root_ / "home"; }
  ScopedEnv& Env() { return env_; }

  // Runs git in `dir`; a failure fails the test. Returns the trimmed output.
  std::string Git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = platform::RunProcess(Context(), argv, {dir, {}});
    if (!r || !r->Success()) {
      ADD_FAILURE() << "git " << Join(args, " ") << " in " << dir << ": "
                    << (r ? r->Stderr : r.error().message());
      return "";
    }
    return std::string(TrimSpace(r->Stdout));
  }

  std::filesystem::path RemotePath(const std::string& name) const {
    return root_ / "remotes" / (name + ".git");
  }
  std::string RemoteURL(const std::string& name) const {
    return "file://" + RemotePath(name).string();
  }

  // A bare repository `name` ("owner/repo" allowed) whose main branch holds one
  // commit with `files`. Returns its file:// URL.
  std::string CreateRemote(const std::string& name, const Files& files) {
    std::string url = CreateEmptyRemote(name);
    auto work = WorkPath(name);
    std::filesystem::create_directories(work);
    Git(work, {"init", "-q", "-b", "main"});
    Git(work, {"remote", "add", "origin", url});
    Commit(name, files, "initial");
    return url;
  }

  // A bare repository without any commit.
  std::string CreateEmptyRemote(const std::string& name) {
    std::filesystem::create_directories(RemotePath(name));
    Git(RemotePath(name), {"init", "-q", "--bare", "-b", "main"});
    return RemoteURL(name);
  }

  // Writes `files` into the remote's main branch as a new commit; returns its SHA.
  std::string Commit(const std::string& name, const Files& files, const std::string& message) {
    auto work = WorkPath(name);
    WriteFiles(work, files);
    Git(work, {"add", "-A"});
    Git(work, {"commit", "-q", "--allow-empty", "-m", message});
    Git(work, {"push", "-q", "origin", "HEAD:main"});
    return Head(name);
  }

  std::string Head(const std::string& name) { return Git(WorkPath(name), {"rev-parse", "HEAD"}); }

  // Tags the remote's current main commit.
  void Tag(const std::string& name, const std::string& tag) {
    Git(WorkPath(name), {"tag", tag});
    Git(WorkPath(name), {"push", "-q", "origin", tag});
  }

  // Makes URLs that begin with `prefix` reach the remotes under `remote_dir`:
  // prefix + "a/b.git" is read as RemoteURL(remote_dir + "/a/b").
  void Redirect(const std::string& prefix, const std::string& remote_dir) {
    const std::string i = std::to_string(redirects_++);
    env_.Set("GIT_CONFIG_COUNT", std::to_string(redirects_));
    env_.Set("GIT_CONFIG_KEY_" + i,
             "url.file://" + (root_ / "remotes" / remote_dir).string() + "/.insteadOf");
    env_.Set("GIT_CONFIG_VALUE_" + i, prefix);
  }

  // owner/repo sources: https://github.com/owner/repo.git reads remote "github/owner/repo".
  void RedirectGitHub() { Redirect("https://github.com/", "github"); }

 private:
  std::filesystem::path WorkPath(const std::string& name) const { return root_ / "work" / name; }

  std::filesystem::path root_;
  ScopedEnv env_;
  int redirects_ = 0;
};

}  // namespace hivekit::testsupport
