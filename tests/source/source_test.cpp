#include "source/source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cache/cache.hpp"
#include "flock/flock.hpp"
#include "logx/logx.hpp"
#include "support/git_fixture.hpp"

namespace hivekit::source {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::GitSandbox;
using testsupport::ManifestJson;

model::SourceRef Str(const std::string& text) {
  model::SourceRef ref;
  ref.Str = text;
  return ref;
}

model::SourceRef Obj(const std::string& source, const std::string& repo, const std::string& url,
                     const std::string& ref = "") {
  model::SourceRef r;
  r.IsObject = true;
  r.Source = source;
  r.Repo = repo;
  r.URL = url;
  r.Ref = ref;
  return r;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box.RedirectGitHub();
    box.Redirect("git@srv:", "srv");
    box.Redirect("https://srv.example/", "srv");
    box.Redirect("https://alice:s3cr3t@srv.example/", "srv");
  }
  fs::path Resources() { return *cache::GetCacheResourcesDir(); }
  fs::path Index() { return box.Root() / "index-checkout"; }

  GitSandbox box;
};

TEST_F(SourceTest, StringReferencesResolveByTheirShape) {
  box.CreateRemote("github/acme/tool", {{".claude-plugin/plugin.json", ManifestJson("tool")}});
  box.CreateRemote("github/skills/demo", {{".claude-plugin/plugin.json", ManifestJson("gh-demo")}});
  box.CreateRemote("srv/team/tool", {{".claude-plugin/plugin.json", ManifestJson("srv-tool")}});
  testsupport::WriteFiles(Index(),
                          {{"skills/demo/.claude-plugin/plugin.json", ManifestJson("demo")},
                           {"a/b/c/.claude-plugin/plugin.json", ManifestJson("abc")}});

  struct Case {
    std::string text;
    bool with_index;
    std::string type, repo, url, path;  // the lock source
    std::string name;                   // the manifest's, or the error text
    std::string local;                  // the folder below Resources(), else below Index()
  };
  const std::string no_index = "相对路径 source 需要索引仓库目录，但未提供 indexRepoDir";
  const Case cases[] = {
      {"acme/tool", true, "github", "acme/tool", "", "", "tool", "acme--tool"},
      {"skills/demo", true, "github", "skills/demo", "", "", "gh-demo", "skills--demo"},
      {"git@srv:team/tool", false, "git", "", "git@srv:team/tool", "", "srv-tool",
       "srv--team--tool"},
      {"https://srv.example/team/tool.git", false, "git", "", "https://srv.example/team/tool.git",
       "", "srv-tool", "srv.example--team--tool"},
      {"./skills/demo", true, "relative", "", "", "./skills/demo", "demo", "skills/demo"},
      {"a/b/c", true, "relative", "", "", "a/b/c", "abc", "a/b/c"},
      {"a/b/c", false, "", "", "", "", no_index, ""},
      {"./owner", false, "", "", "", "", no_index, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ResolveSource(Context(), Str(c.text), c.with_index ? Index() : fs::path(), {});
    if (c.type.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.name);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->LockSource.Type, c.type);
    EXPECT_EQ(parsed->LockSource.Repo, c.repo);
    EXPECT_EQ(parsed->LockSource.URL, c.url);
    EXPECT_EQ(parsed->LockSource.Path, c.path);
    EXPECT_EQ(parsed->LockSource.Ref, "");
    EXPECT_EQ(parsed->PluginJson.Name, c.name);
    EXPECT_EQ(parsed->LocalPath, (c.type == "relative" ? Index() : Resources()) / c.local);
  }
}

TEST_F(SourceTest, ObjectReferencesDispatchOnSource) {
  const std::string url =
      box.CreateRemote("srv/team/tool", {{".claude-plugin/plugin.json", ManifestJson("tool")}});
  box.Tag("srv/team/tool", "v1");
  box.CreateRemote("github/acme/tool", {{".claude-plugin/plugin.json", ManifestJson("gh")}});

  struct Case {
    model::SourceRef ref;
    std::string type_or_error;
    std::string ref_recorded;
  };
  const Case cases[] = {
      {Obj("git", "", url, "v1"), "git", "v1"},
      {Obj("url", "", url), "url", ""},
      {Obj("github", "acme/tool", "", "main"), "github", "main"},
      {Obj("github", "", url), "GitHub source 缺少 repo 字段", ""},
      {Obj("git", "acme/tool", ""), "Git source 缺少 url 字段", ""},
      {Obj("url", "", ""), "URL source 缺少 url 字段", ""},
      {Obj("svn", "", url), "不支持的 source 类型: svn", ""},
      {Obj("Git", "", url), "不支持的 source 类型: Git", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type_or_error);
    auto parsed = ResolveSource(Context(), c.ref, Index(), {});
    if (c.type_or_error.find(' ') != std::string::npos) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.type_or_error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->LockSource.Type, c.type_or_error);
    EXPECT_EQ(parsed->LockSource.Ref, c.ref_recorded);
  }
}

// A path names a folder inside the clone; one that leaves it, by ".." or
// through a link the repository carries, is refused.
TEST_F(SourceTest, APathPicksAFolderInsideTheClone) {
  const std::string url = box.CreateRemote(
      "srv/team/mono", {{"skills/pdf/SKILL.md", "---\nname: pdf\ndescription: Fill forms.\n---\n"},
                        {"plugins/tool/.claude-plugin/plugin.json", ManifestJson("tool")}});
  fs::create_directories(box.Root() / "outside");
  box.Git(box.Root() / "work" / "srv/team/mono", {"config", "core.symlinks", "true"});
  fs::create_directory_symlink(box.Root() / "outside",
                               box.Root() / "work" / "srv/team/mono" / "escape");
  box.Commit("srv/team/mono", {}, "link");
  struct Case {
    std::string path;
    std::string name_or_error;
    std::string recorded;
  } cases[] = {
      {"skills/pdf/", "pdf", "skills/pdf"},
      {"./plugins/tool", "tool", "plugins/tool"},
      {"../x", "git source 的 path 不能指向仓库之外: ../x", ""},
      {"/etc", "git source 的 path 不能指向仓库之外: /etc", ""},
      {"escape", "git source 的 path 不能指向仓库之外: escape", ""},
      {"nowhere", "目录不存在: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    model::SourceRef ref = Obj("git", "", url, "main");
    ref.Path = c.path;
    auto parsed = ResolveSource(Context(), ref, {}, {});
    if (c.recorded.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_THAT(parsed.error().message(), StartsWith(c.name_or_error));
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->PluginJson.Name, c.name_or_error);
    EXPECT_EQ(parsed->LockSource.Path, c.recorded);
    EXPECT_EQ(parsed->LocalPath, Resources() / URLCacheName(url).value() / c.recorded);
  }
}

TEST(CacheDecisionTest, FirstMatchingRuleWins) {
  const std::string sha = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    CacheState state;
    std::string ref;
    std::string_view action;
    std::string reason;
  };
  const Case cases[] = {
      {{false, "", ""}, "v1", kCacheReclone, "cache miss"},
      {{true, sha, "v1"}, "", kCacheReclone, "no ref → must refresh to default branch HEAD"},
      {{true, sha, ""}, sha, kCacheReuse, "HEAD SHA " + sha + " matches ref"},
      {{true, sha, ""}, "0123456", kCacheReuse, "HEAD SHA " + sha + " matches ref"},
      {{true, sha, ""},
       "0123456789ABCDEF",
       kCacheReclone,
       "ref=0123456789ABCDEF mutable or not matched; refetching"},
      {{true, sha, ""}, "1234567", kCacheReclone, "ref=1234567 mutable or not matched; refetching"},
      // Short refs are names, not SHA prefixes.
      {{true, sha, ""}, "0", kCacheReclone, "ref=0 mutable or not matched; refetching"},
      {{true, sha, ""}, "0123", kCacheReclone, "ref=0123 mutable or not matched; refetching"},
      {{true, sha, "v1"}, "v1", kCacheReuse, "HEAD tag v1 matches ref"},
      {{true, "", "v1"}, "v1", kCacheReuse, "HEAD tag v1 matches ref"},
      {{true, sha, "v1"}, "main", kCacheReclone, "ref=main mutable or not matched; refetching"},
      {{true, "", ""}, "main", kCacheReclone, "ref=main mutable or not matched; refetching"},
  };
  for (const auto& c : cases) {
    auto d = DecideCacheAction(c.state, c.ref);
    EXPECT_EQ(d.Action, c.action) << c.ref;
    EXPECT_EQ(d.Reason, c.reason) << c.ref;
  }
}

TEST_F(SourceTest, CachedCloneIsReusedOnlyForPinnedRefs) {
  const std::string url =
      box.CreateRemote("srv/team/tool", {{".claude-plugin/plugin.json", ManifestJson("tool")}});
  box.Tag("srv/team/tool", "v1");
  const std::string head = box.Head("srv/team/tool");

  struct Case {
    std::string ref;
    ResolveOptions options;
    bool reused;
  };
  const Case cases[] = {
      {"v1", {}, true},    {head, {}, true}, {head.substr(0, 7), {}, true},
      {"main", {}, false}, {"", {}, false},  {"v1", {.Force = true, .IgnoreRef = false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("ref=" + c.ref);
    auto first = ParseGitSource(Context(), url, c.ref, {});
    ASSERT_TRUE(first) << first.error().message();
    testsupport::WriteFiles(first->LocalPath, {{"marker", "x"}});
    auto second = ParseGitSource(Context(), url, c.ref, c.options);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->LocalPath, first->LocalPath);
    EXPECT_EQ(fs::exists(second->LocalPath / "marker"), c.reused);
    EXPECT_EQ(second->PluginJson.Name, "tool");
  }
}

TEST_F(SourceTest, IgnoreRefClonesDefaultBranchAndRecordsNoRef) {
  const std::string url = box.CreateRemote(
      "srv/team/tool", {{".claude-plugin/plugin.json", ManifestJson("tool", "1.0.0")}});
  box.Tag("srv/team/tool", "v1");
  box.Commit("srv/team/tool", {{".claude-plugin/plugin.json", ManifestJson("tool", "2.0.0")}},
             "release 2");

  auto pinned = ResolveSource(Context(), Obj("git", "", url, "v1"), {}, {});
  ASSERT_TRUE(pinned) << pinned.error().message();
  EXPECT_EQ(pinned->PluginJson.Version, "1.0.0");
  EXPECT_EQ(pinned->LockSource.Ref, "v1");

  auto latest = ResolveSource(Context(), Obj("git", "", url, "v1"), {}, {.IgnoreRef = true});
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(latest->PluginJson.Version, "2.0.0");
  EXPECT_EQ(latest->LockSource.Ref, "");
}

TEST_F(SourceTest, ManifestErrorsComeBackUnchanged) {
  const std::string url = box.CreateRemote("srv/team/bare", {{"README.md", "no manifest"}});
  auto parsed = ParseGitSource(Context(), url, "", {});
  ASSERT_FALSE(parsed);
  EXPECT_THAT(parsed.error().message(), StartsWith(".claude-plugin/plugin.json 不存在: "));
}

TEST_F(SourceTest, PasswordsStayOutOfLockSourceAndOutput) {
  box.CreateRemote("srv/team/tool", {{".claude-plugin/plugin.json", ManifestJson("tool")}});
  std::ostringstream log;
  logx::ScopedCapture capture(log, false);
  logx::SetVerbose(true);

  auto parsed = ParseGitSource(Context(), "https://alice:s3cr3t@srv.example/team/tool.git", "", {});
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->LockSource.URL, "https://alice@srv.example/team/tool.git");
  EXPECT_EQ(parsed->LocalPath, Resources() / "srv.example--team--tool");

  auto failed =
      ParseURLSource(Context(), "https://alice:s3cr3t@srv.example/team/missing.git", "", {});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              StartsWith("git clone https://alice:***@srv.example/team/missing.git: "));
  EXPECT_THAT(failed.error().message(), Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(log.str(), HasSubstr("url=https://alice:***@srv.example/team/tool.git"));
  EXPECT_THAT(log.str(), Not(HasSubstr("s3cr3t")));
}

TEST(CacheNameTest, UrlsAndRepositoriesGiveFolderNames) {
  const std::pair<std::string, std::string> urls[] = {
      {"git@srv:team/tool.git", "srv--team--tool"},
      {"https://srv/team/tool.git", "srv--team--tool"},
      {"http://srv:8080/team/tool", "srv--8080--team--tool"},
      {"https://user:pw@srv/x.git", "srv--x"},
      {"ssh://git@srv/a/b.git.git", "srv--a--b.git"},
      {"file:///srv/repo.git", "file--------srv--repo"},
  };
  for (const auto& [url, name] : urls) {
    auto got = URLCacheName(url);
    ASSERT_TRUE(got) << url;
    EXPECT_EQ(*got, name) << url;
  }
  auto repo = GithubCacheName("owner/repo");
  ASSERT_TRUE(repo);
  EXPECT_EQ(*repo, "owner--repo");

  // Names that would make a reclone remove the whole cache are refused.
  for (std::string url : {"https://..git", "https://.git", "https://", "http://user@.", ".git"}) {
    EXPECT_FALSE(URLCacheName(url)) << url;
  }
  EXPECT_FALSE(GithubCacheName(".."));
}

TEST_F(SourceTest, RefusedCacheNameLeavesTheCacheAlone) {
  testsupport::WriteFiles(Resources(), {{"other--repo/keep", "x"}});
  for (const char* url : {"https://..git", "https://alice:s3cr3t@.git"}) {
    auto parsed = ResolveSource(Context(), Obj("git", "", url), {}, {.Force = true});
    ASSERT_FALSE(parsed);
    EXPECT_THAT(parsed.error().message(), HasSubstr("缓存目录名"));
    EXPECT_THAT(parsed.error().message(), Not(HasSubstr("s3cr3t")));
  }
  EXPECT_TRUE(fs::exists(Resources() / "other--repo" / "keep"));
}

TEST_F(SourceTest, FolderSourcesCheckThePath) {
  const fs::path root = box.Root() / "local";
  testsupport::WriteFiles(root, {{"res/.claude-plugin/plugin.json", ManifestJson("res")},
                                 {"file.txt", "x"},
                                 {"empty/README", "no manifest"}});

  auto local = ParseLocalSource(fs::relative(root / "res" / ".." / "res", fs::current_path()));
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(local->LocalPath, root / "res");
  EXPECT_EQ(local->LockSource.Type, "local");
  EXPECT_EQ(local->LockSource.URL, (root / "res").string());
  EXPECT_EQ(local->PluginJson.Name, "res");

  // An absolute relative path stays inside the index repository.
  auto rel = ParseRelativeSource("/res", root);
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(rel->LocalPath, root / "res");
  EXPECT_EQ(rel->LockSource.Path, "/res");

  const std::pair<fs::path, std::string> failures[] = {
      {root / "missing", "目录不存在: " + (root / "missing").string()},
      {root / "file.txt", "路径不是目录: " + (root / "file.txt").string()},
      {root / "empty", ".claude-plugin/plugin.json 不存在: "},
  };
  for (const auto& [path, message] : failures) {
    auto parsed = ParseLocalSource(path);
    ASSERT_FALSE(parsed) << path;
    EXPECT_THAT(parsed.error().message(), StartsWith(message));
  }
}

class IndexRepoTest : public SourceTest {
 protected:
  void SetUp() override {
    SourceTest::SetUp();
    url = box.CreateRemote("index", {{"index.json", "one"}});
    box.Env().Set("HIVEKIT_INDEX_REPO_URL", url);
  }
  fs::path IndexDir() { return *cache::GetCacheIndexDir(); }
  std::string Stamp() { return ReadText(IndexDir() / ".last-update"); }
  void AgeStamp() {
    testsupport::WriteFiles(IndexDir(), {{".last-update", "2000-01-01T00:00:00.000Z"}});
  }

  std::string url;
  std::ostringstream log;
  logx::ScopedCapture capture{log, false};
};

TEST_F(IndexRepoTest, ClonesOncePullsWhenForcedOrExpired) {
  ASSERT_TRUE(CloneOrPull(Context(), false));
  EXPECT_EQ(ReadText(IndexDir() / "index.json"), "one");
  EXPECT_FALSE(Stamp().empty());
  EXPECT_THAT(log.str(), HasSubstr("首次克隆索引仓库..."));

  box.Commit("index", {{"index.json", "two"}}, "two");
  ASSERT_TRUE(CloneOrPull(Context(), false));  // fresh: left alone
  EXPECT_EQ(ReadText(IndexDir() / "index.json"), "one");

  ASSERT_TRUE(CloneOrPull(Context(), true));
  EXPECT_EQ(ReadText(IndexDir() / "index.json"), "two");
  EXPECT_THAT(log.str(), HasSubstr("更新索引仓库..."));

  box.Commit("index", {{"index.json", "three"}}, "three");
  AgeStamp();
  ASSERT_TRUE(CloneOrPull(Context(), false));
  EXPECT_EQ(ReadText(IndexDir() / "index.json"), "three");
  EXPECT_NE(Stamp(), "2000-01-01T00:00:00.000Z");

  // The index lock was let go.
  auto lock = flock::Acquire(Context(), *cache::GetCacheDir() / ".index.lock",
                             std::chrono::milliseconds(0));
  EXPECT_TRUE(lock) << lock.error().message();
}

TEST_F(IndexRepoTest, VanishedUpstreamBranchStillRenewsTheStamp) {
  ASSERT_TRUE(CloneOrPull(Context(), false));
  box.Git(box.RemotePath("index"), {"symbolic-ref", "HEAD", "refs/heads/other"});
  box.Git(box.RemotePath("index"), {"branch", "-m", "main", "other"});
  AgeStamp();
  auto status = CloneOrPull(Context(), false);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_NE(Stamp(), "2000-01-01T00:00:00.000Z");
}

TEST_F(IndexRepoTest, FolderWithoutGitIsReplacedOnTheNextCall) {
  testsupport::WriteFiles(IndexDir(), {{"stray.txt", "x"}});
  auto status = CloneOrPull(Context(), false);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(), StartsWith("clone index repository: "));
  EXPECT_FALSE(fs::exists(IndexDir()));

  status = CloneOrPull(Context(), false);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(ReadText(IndexDir() / "index.json"), "one");
}

TEST_F(IndexRepoTest, EmptyIndexRepositoryClonesAndPulls) {
  box.Env().Set("HIVEKIT_INDEX_REPO_URL", box.CreateEmptyRemote("empty-index"));
  ASSERT_TRUE(CloneOrPull(Context(), false));
  auto status = CloneOrPull(Context(), true);
  EXPECT_TRUE(status) << status.error().message();
}

}  // namespace
}  // namespace hivekit::source
