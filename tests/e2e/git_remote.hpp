// Git repositories for end-to-end runs: bare "remote" repositories below the
// sandbox home, filled from a folder, and the environment that makes GitHub's
// addresses reach them through git's url.<base>.insteadOf, so no run ever
// leaves the machine.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_process.hpp"

namespace hivekit::e2e {

class GitRemotes {
 public:
  // `env` is the sandbox's environment that git runs with.
  GitRemotes(std::filesystem::path home, std::vector<std::string> env)
      : home_(std::move(home)), env_(std::move(env)) {
    env_.push_back("GIT_CONFIG_NOSYSTEM=1");
  }

  std::filesystem::path Root() const { return home_ / "remotes"; }

  // Runs git in `dir` with a fixed identity; fails the test when git does.
  void Git(const std::filesystem::path& dir, const std::vector<std::string>& args) const {
    std::vector<std::string> all{"-C", dir.string(),
                                 "-c", "user.name=Fixture",
                                 "-c", "user.email=f@example.test",
                                 "-c", "init.defaultBranch=main"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = testing::RunProcess("/usr/bin/git", all, env_);
    ASSERT_EQ(r.ExitCode, 0) << "git " << ::testing::PrintToString(args) << ": " << r.Err;
  }

  // The bare repository Root()/<repo>.git whose main branch holds one commit
  // of `content`; returns its path.
  std::filesystem::path Push(const std::string& repo, const std::filesystem::path& content) const {
    namespace fs = std::filesystem;
    fs::path bare = Root() / (repo + ".git");
    fs::create_directories(bare);
    Git(bare, {"init", "-q", "--bare", "-b", "main"});
    fs::path work = home_ / "gitwork" / repo;
    fs::create_directories(work.parent_path());
    fs::copy(content, work, fs::copy_options::recursive);
    Git(work, {"init", "-q", "-b", "main"});
    Git(work, {"add", "-A"});
    Git(work, {"commit", "-q", "-m", "initial"});
    Git(work, {"push", "-q", bare.string(), "HEAD:main"});
    return bare;
  }

  // What a run needs so that https://github.com/<repo>.git and
  // git@github.com:<repo>.git are read from Root()/<repo>.git.
  std::vector<std::string> GithubRedirect() const {
    std::string base = "url.file://" + Root().string() + "/.insteadOf";
    return {"GIT_CONFIG_NOSYSTEM=1",
            "GIT_TERMINAL_PROMPT=0",
            "GIT_CONFIG_COUNT=2",
            "GIT_CONFIG_KEY_0=" + base,
            "GIT_CONFIG_VALUE_0=https://github.com/",
            "GIT_CONFIG_KEY_1=" + base,
            "GIT_CONFIG_VALUE_1=git@github.com:"};
  }

 private:
  std::filesystem::path home_;
  std::vector<std::string> env_;
};

}  // namespace hivekit::e2e
