#include "gitx/gitx.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/git_fixture.hpp"

namespace hivekit::gitx {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::GitSandbox;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class GitxTest : public ::testing::Test {
 protected:
  GitSandbox box;
  fs::path Target(const std::string& name) { return box.Root() / "clones" / name; }
};

TEST_F(GitxTest, CloneChecksOutWhatTheRefNames) {
  const std::string url = box.CreateRemote("tool", {{"VERSION", "one"}});
  const std::string first = box.Head("tool");
  box.Tag("tool", "v1");
  const std::string second = box.Commit("tool", {{"VERSION", "two"}}, "second");

  struct Case {
    std::string ref;
    std::string version;  // VERSION in the working copy
    std::string head;     // expected HEAD
    bool shallow;
    bool detached;
  };
  const Case cases[] = {
      {"", "two", second, false, false},  {"main", "two", second, true, false},
      {"v1", "one", first, true, true},  // a tag checks out detached
      {first, "one", first, false, true}, {first.substr(0, 7), "one", first, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("ref=" + c.ref);
    auto dir = Target("c" + std::to_string(n++));
    auto status = Clone(Context(), url, dir, c.ref);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(ReadText(dir / "VERSION"), c.version);
    EXPECT_EQ(box.Git(dir, {"rev-parse", "HEAD"}), c.head);
    EXPECT_EQ(box.Git(dir, {"rev-parse", "--is-shallow-repository"}), c.shallow ? "true" : "false");
    EXPECT_EQ(box.Git(dir, {"branch", "--show-current"}).empty(), c.detached);
  }
}

TEST_F(GitxTest, RemoteCommitIsWhatACloneOfTheRefChecksOut) {
  const std::string url = box.CreateRemote("tool", {{"VERSION", "one"}});
  const std::string first = box.Head("tool");
  box.Tag("tool", "v1");
  box.Git(box.Root() / "work" / "tool", {"tag", "-a", "v2", "-m", "annotated"});
  box.Git(box.Root() / "work" / "tool", {"push", "-q", "origin", "v2"});
  const std::string second = box.Commit("tool", {{"VERSION", "two"}}, "second");

  for (const auto& [ref, commit] : std::vector<std::pair<std::string, std::string>>{
           {"", second}, {"main", second}, {"v1", first}, {"v2", first}, {first, first}}) {
    SCOPED_TRACE("ref=" + ref);
    auto remote = RemoteCommit(Context(), url, ref);
    ASSERT_TRUE(remote) << remote.error().message();
    EXPECT_EQ(*remote, commit);
  }
  auto missing = RemoteCommit(Context(), url, "nope");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("中没有 nope"));
  EXPECT_FALSE(RemoteCommit(Context(), "--upload-pack=x", ""));
}

TEST_F(GitxTest, CloneOfEmptyRepositorySucceeds) {
  const std::string url = box.CreateEmptyRemote("empty");
  auto dir = Target("empty");
  auto status = Clone(Context(), url, dir, "");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(fs::exists(dir / ".git"));
  auto pulled = Pull(Context(), dir);
  EXPECT_TRUE(pulled) << pulled.error().message();
}

TEST_F(GitxTest, FailedCloneRemovesTargetAndKeepsGitOutput) {
  const std::string url = box.CreateRemote("tool", {{"VERSION", "one"}});
  struct Case {
    std::string url, ref, message_part;
  };
  const Case cases[] = {
      {box.RemoteURL("missing"), "", "does not appear to be a git repository"},
      {url, "no-such-branch", "失败: "},
      {url, "deadbeef", "checkout --detach deadbeef 失败: "},  // an unknown commit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.ref);
    auto dir = Target("failed");
    auto status = Clone(Context(), c.url, dir, c.ref);
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().message(), HasSubstr(c.message_part));
    EXPECT_THAT(status.error().message(), ::testing::StartsWith("git "));
    const auto* git = status.error().As<GitError>();
    ASSERT_NE(git, nullptr);
    EXPECT_EQ(git->ExitCode, 128);
    EXPECT_FALSE(git->Stderr.empty());
    EXPECT_FALSE(fs::exists(dir));
  }
}

TEST_F(GitxTest, RefusesUrlOrRefThatGitWouldReadAsAnOption) {
  const std::string url = box.CreateRemote("tool", {{"VERSION", "one"}});
  const fs::path marker = box.Root() / "pwned";
  const std::string injected = "--upload-pack=touch " + marker.string();
  struct Case {
    std::string url, ref, message_part;
  };
  const Case cases[] = {
      {injected, "", "不能以 \"-\" 开头"},
      {url, injected, "不能以 \"-\" 开头"},
      {url, "-b", "不能以 \"-\" 开头"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.ref);
    auto dir = Target("refused");
    auto status = Clone(Context(), c.url, dir, c.ref);
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().message(), HasSubstr(c.message_part));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST_F(GitxTest, PullFastForwardsAndToleratesVanishedUpstream) {
  box.CreateRemote("tool", {{"VERSION", "one"}});
  auto dir = Target("tool");
  ASSERT_TRUE(Clone(Context(), box.RemoteURL("tool"), dir, ""));

  box.Commit("tool", {{"VERSION", "two"}}, "second");
  auto pulled = Pull(Context(), dir);
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_EQ(ReadText(dir / "VERSION"), "two");

  // The upstream branch is deleted on the remote.
  box.Git(box.RemotePath("tool"), {"symbolic-ref", "HEAD", "refs/heads/other"});
  box.Git(box.RemotePath("tool"), {"branch", "-m", "main", "other"});
  pulled = Pull(Context(), dir);
  EXPECT_TRUE(pulled) << pulled.error().message();
}

TEST_F(GitxTest, PullReportsRealFailures) {
  box.CreateRemote("tool", {{"VERSION", "one"}});
  auto dir = Target("tool");
  ASSERT_TRUE(Clone(Context(), box.RemoteURL("tool"), dir, ""));
  box.Commit("tool", {{"VERSION", "two"}}, "upstream");
  testsupport::WriteFiles(dir, {{"VERSION", "local"}});
  box.Git(dir, {"commit", "-qam", "diverged"});

  auto pulled = Pull(Context(), dir);
  ASSERT_FALSE(pulled);
  EXPECT_THAT(pulled.error().message(), ::testing::StartsWith("git pull --ff-only 失败: "));
  ASSERT_NE(pulled.error().As<GitError>(), nullptr);
  EXPECT_NE(pulled.error().As<GitError>()->ExitCode, 0);
}

TEST_F(GitxTest, RunGitWithoutOutputNamesTheExitStatus) {
  box.CreateRemote("tool", {{"VERSION", "one"}});
  auto r = RunGit(Context(), {"rev-parse", "--verify", "-q", "no-such-ref"},
                  box.Root() / "work" / "tool");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "git rev-parse --verify -q no-such-ref: exit status 1");
  ASSERT_NE(r.error().As<GitError>(), nullptr);
  EXPECT_EQ(r.error().As<GitError>()->ExitCode, 1);
}

TEST_F(GitxTest, PasswordsInUrlsNeverReachErrorTexts) {
  // Loopback port 9 refuses at once; git names the URL in its complaint.
  auto status =
      Clone(Context(), "https://alice:s3cr3t@127.0.0.1:9/team/tool.git", Target("secret"), "");
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(), Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(status.error().message(), HasSubstr("alice:***@127.0.0.1:9"));
  const auto* git = status.error().As<GitError>();
  ASSERT_NE(git, nullptr);
  EXPECT_THAT(git->Stderr + git->Stdout + git->Message, Not(HasSubstr("s3cr3t")));
}

TEST_F(GitxTest, LatestCommitAuthor) {
  box.CreateRemote("tool", {{"VERSION", "one"}});
  auto work = box.Root() / "work" / "tool";
  box.Git(work,
          {"commit", "-q", "--allow-empty", "-m", "x", "--author=Ada Lovelace <ada@example.test>"});
  auto author = GetLatestCommitAuthor(Context(), work);
  ASSERT_TRUE(author);
  EXPECT_EQ(author->Name, "Ada Lovelace");
  EXPECT_EQ(author->Email, "ada@example.test");

  fs::create_directories(box.Root() / "plain");
  EXPECT_FALSE(GetLatestCommitAuthor(Context(), box.Root() / "plain"));
}

TEST_F(GitxTest, ArgumentListsFollowUrlAndRef) {
  // A stand-in git on PATH records each call; none of these URLs is reachable.
  const fs::path bin = box.Root() / "fakebin", log = box.Root() / "git.log";
  testsupport::WriteFiles(bin, {{"git",
                                 "#!/bin/sh\nprintf '%s|' \"$@\" >> \"$FAKE_GIT_LOG\"\n"
                                 "echo >> \"$FAKE_GIT_LOG\"\n"
                                 "[ \"$1\" = remote ] && echo https://gitee.com/team/index.git\n"
                                 "exit 0\n"}});
  fs::permissions(bin / "git", fs::perms::owner_all);
  box.Env().Set("PATH", bin.string() + ":" + Getenv("PATH"));
  box.Env().Set("FAKE_GIT_LOG", log.string());

  const std::string gitee = "https://gitee.com/team/index.git", dir = "/tmp/hk-target";
  struct Case {
    std::string url, ref, calls;
  };
  const Case cases[] = {
      {gitee, "", "-c|http.proxy=|-c|https.proxy=|clone|--|" + gitee + "|" + dir + "|\n"},
      {"file:///r.git", "v1", "clone|--branch|v1|--depth|1|--|file:///r.git|" + dir + "|\n"},
      {gitee, "ABCDEF1",
       "-c|http.proxy=|-c|https.proxy=|clone|--|" + gitee + "|" + dir + "|\n" + "-C|" + dir +
           "|checkout|--detach|ABCDEF1|\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.ref);
    fs::remove(log);
    ASSERT_TRUE(Clone(Context(), c.url, dir, c.ref));
    EXPECT_EQ(ReadText(log), c.calls);
  }

  fs::remove(log);
  ASSERT_TRUE(Pull(Context(), box.Root()));
  EXPECT_EQ(ReadText(log),
            "remote|get-url|origin|\n-c|http.proxy=|-c|https.proxy=|pull|--ff-only|\n");
}

TEST(GiteeTest, RecognisesGiteeHostsOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"https://gitee.com/team/index.git", true},
      {"HTTPS://GITEE.COM/team/index.git", true},
      {"git@gitee.com:team/index.git", true},
      {"https://pages.gitee.io/x", true},
      {"gitee.com", true},
      {"https://user:pw@gitee.com/x", true},
      {"https://notgitee.com/x", false},
      {"https://gitee.community/x", false},
      {"https://gitee.com.evil.example/x", false},
      {"https://github.com/gitee.com", true},  // a path segment reads like a host
      {"https://github.com/team/repo.git", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IsGiteeURL(text), want) << text;
}

TEST(CommitShaTest, SevenToFortyHexDigits) {
  const std::pair<std::string, bool> cases[] = {
      {"abc1234", true},
      {"ABCDEF0", true},
      {std::string(40, 'f'), true},
      {"abc123", false},
      {std::string(41, 'a'), false},
      {"v1.0.0", false},
      {"main", false},
      {"abcdefg", false},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(IsCommitSHA(ref), want) << ref;
}

TEST(UserInfoTest, MasksAndStripsPasswords) {
  struct Case {
    std::string in, masked, stripped;
  };
  const Case cases[] = {
      {"https://host/x.git", "https://host/x.git", "https://host/x.git"},
      {"https://alice@host/x.git", "https://alice@host/x.git", "https://alice@host/x.git"},
      {"https://alice:tok@host/x.git", "https://alice:***@host/x.git", "https://alice@host/x.git"},
      {"https://a:p@ss@host:8443/x", "https://a:***@host:8443/x", "https://a@host:8443/x"},
      {"git@host:team/x.git", "git@host:team/x.git", "git@host:team/x.git"},
      {"fatal: unable to access 'https://u:t@h/x/': refused; retry https://v:w@h2",
       "fatal: unable to access 'https://u:***@h/x/': refused; retry https://v:***@h2",
       "fatal: unable to access 'https://u@h/x/': refused; retry https://v:w@h2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskUserInfo(c.in), c.masked) << c.in;
    EXPECT_EQ(StripPassword(c.in), c.stripped) << c.in;
  }
}

}  // namespace
}  // namespace hivekit::gitx
