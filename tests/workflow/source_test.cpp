// add's decisions before anything is installed: where a resource argument points, how a git URL
// becomes a source reference, and what a lock source needs to be fetched again.
#include "workflow/source.hpp"

#include <gtest/gtest.h>

#include "support/agent_home.hpp"

namespace hivekit::workflow {
namespace {

using testsupport::AgentHome;

// The form of the text decides, so these folders need not exist. An https address counts as git
// when it ends in .git, with or without a fragment behind it, or is a GitHub /tree/ address; plain
// http, a /blob/ address and a bare repository page go to the registry. A fragment alone changes
// nothing: my-skill#v1 stays a registry name.
TEST(ClassifyArgument, FolderGitOrRegistryByHowItIsWritten) {
  struct Case {
    std::string arg;
    ArgumentKind kind;
  } cases[] = {
      {"./my-skill", ArgumentKind::kLocal},
      {"../up", ArgumentKind::kLocal},
      {"/abs/path", ArgumentKind::kLocal},
      {"my-skill", ArgumentKind::kRegistry},
      {".\\win", ArgumentKind::kRegistry},
      {"git@github.com:o/r.git", ArgumentKind::kGit},
      {"ssh://git@host/o/r", ArgumentKind::kGit},
      {"https://github.com/o/r.git", ArgumentKind::kGit},
      {"https://github.com/o/r", ArgumentKind::kRegistry},
      {"http://host/o/r.git", ArgumentKind::kRegistry},
      {".", ArgumentKind::kLocal},
      {"..", ArgumentKind::kLocal},
      {"file:///srv/git/r.git", ArgumentKind::kGit},
      {"https://github.com/o/r/tree/main/skills/x", ArgumentKind::kGit},
      {"https://github.com/o/r/blob/main/README.md", ArgumentKind::kRegistry},
      {"https://host/o/r.git#v1:skills/x", ArgumentKind::kGit},
      {"my-skill#v1", ArgumentKind::kRegistry},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyArgument(c.arg), c.kind) << c.arg;
}

// A fragment reads as ref:path, and either side may be left out: #dev gives only a ref,
// #:plugins/p only a path. In a GitHub tree address the segment after /tree/ is the ref and the
// rest is the path, so tree/main/a/b?plain=1 yields main and a/b, with the query dropped, and
// tree/v1.2/ yields v1.2 with an empty path.
TEST(GitArgumentToSource, FolderAndRefFromATreeAddressOrAFragment) {
  struct Case {
    // Either repo or url is filled, not both: github sources keep owner/name, other hosts the URL
    // without its fragment.
    std::string arg, source, repo, url, ref, path;
  } cases[] = {
      {"https://github.com/anthropics/skills/tree/main/skills/skill-creator", "github",
       "anthropics/skills", "", "main", "skills/skill-creator"},
      {"https://github.com/o/r/tree/v1.2/", "github", "o/r", "", "v1.2", ""},
      {"https://github.com/o/r/tree/main/a/b?plain=1", "github", "o/r", "", "main", "a/b"},
      {"https://host/team/r.git#v1:skills/x", "url", "", "https://host/team/r.git", "v1",
       "skills/x"},
      {"git@github.com:o/r.git#:plugins/p", "github", "o/r", "", "", "plugins/p"},
      {"file:///srv/r.git#dev", "url", "", "file:///srv/r.git", "dev", ""},
      {"ssh://git@host/r", "url", "", "ssh://git@host/r", "", ""},
  };
  for (const Case& c : cases) {
    model::SourceRef ref = GitArgumentToSource(c.arg);
    EXPECT_EQ(ref.Source, c.source) << c.arg;
    EXPECT_EQ(ref.Repo, c.repo) << c.arg;
    EXPECT_EQ(ref.URL, c.url) << c.arg;
    EXPECT_EQ(ref.Ref, c.ref) << c.arg;
    EXPECT_EQ(ref.Path, c.path) << c.arg;
  }
}

// The host must match exactly, so github.community keeps its URL, and so does a GitHub address
// that names an owner but no repository.
TEST(GitURLToSource, GithubFormsShareOneRepositoryOtherHostsKeepTheURL) {
  struct Case {
    std::string url, source, repo, keep_url;
  } cases[] = {
      {"git@github.com:acme/tools.git", "github", "acme/tools", ""},
      {"https://github.com/acme/tools.git", "github", "acme/tools", ""},
      {"https://github.com/acme/tools", "github", "acme/tools", ""},
      {"https://github.com/acme/my.tools.git", "github", "acme/my", ""},
      {"https://github.com/acme", "url", "", "https://github.com/acme"},
      {"https://github.community/acme/x.git", "url", "", "https://github.community/acme/x.git"},
      {"git@gitlab.example:team/tool.git", "url", "", "git@gitlab.example:team/tool.git"},
  };
  for (const Case& c : cases) {
    model::SourceRef ref = GitURLToSource(c.url);
    EXPECT_TRUE(ref.IsObject);
    EXPECT_EQ(ref.Source, c.source) << c.url;
    EXPECT_EQ(ref.Repo, c.repo) << c.url;
    EXPECT_EQ(ref.URL, c.keep_url) << c.url;
    EXPECT_TRUE(ref.Ref.empty() && ref.Path.empty() && ref.Package.empty());
  }
}

TEST(ParsedSourceFromLock, MissingFieldsAndUnknownTypesAreNamed) {
  struct Case {
    // Filled by position: the type comes first, the URL third and the path fourth. The svn row has
    // a URL, so only its type can be the reason for the refusal.
    model::LockSource src;
    std::string error;
  } cases[] = {
      {{"github", "", "", "", ""}, "github 锁条目缺少 repo"},
      {{"git", "", "", "", ""}, "git 锁条目缺少 url"},
      {{"url", "", "", "", ""}, "url 锁条目缺少 url"},
      {{"local", "", "", "", ""}, "local 锁条目缺少 url/path"},
      {{"relative", "", "", "", ""}, "relative 锁条目缺少 path"},
      {{"svn", "", "x", "", ""}, "不支持的锁条目 source 类型: svn"},
  };
  for (const Case& c : cases) {
    auto r = ParsedSourceFromLock(Context(), "/nonexistent-index", {}, c.src);
    ASSERT_FALSE(r) << c.src.Type;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ParsedSourceFromLock, LocalTakesTheURLBeforeThePath) {
  AgentHome env;
  auto good = testsupport::SkillFolder(env.project() / "good", "good").path();
  // The path does not exist, so success proves that the URL was used. With the URL cleared below,
  // the same folder is found through Path.
  model::LockSource src{"local", "", good.string(), "/does/not/exist", ""};
  auto r = ParsedSourceFromLock(Context(), {}, {}, src);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->PluginJson.Name, "good");
  EXPECT_EQ(r->LockSource.URL, good.string());
  src.URL.clear();
  src.Path = good.string();
  EXPECT_TRUE(ParsedSourceFromLock(Context(), {}, {}, src));
}

TEST(ChooseAgents, NamedAgentsKeepOrderAndRepeatsUnknownOnesFail) {
  AgentHome env;  // nothing detected
  // An empty string counts as no agents named, so detection runs and finds none.
  auto none = ChooseAgents(NamedAgents(""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "未检测到已安装的 Agent。请使用 -a 参数指定 Agent，或安装 Claude Code / Cursor");

  // Names are trimmed and blank items dropped, but order and repeats stay. Neither agent is
  // detected in this home, so naming an agent bypasses detection.
  auto named = ChooseAgents(NamedAgents(" codex, ,claude-code,codex"));
  ASSERT_TRUE(named) << named.error().message();
  std::vector<std::string> names;
  for (const auto* a : named->Agents) names.push_back(a->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"codex", "claude-code", "codex"}));

  // Separators alone still count as a given list, so the result is a success with no agents, which
  // callers must expect.
  auto empty = ChooseAgents(NamedAgents(",,"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Agents.empty());

  // One unknown name fails the whole list, although codex is known.
  auto unknown = ChooseAgents(NamedAgents("codex,vim"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("不支持的 Agent: vim"))
      << unknown.error().message();
}

TEST(ResolvePluginAgent, OnlyClaudeCodeAndOnlyWhenDetected) {
  AgentHome env;
  // Claude Code is not detected yet either, but the error is about cursor: the names are checked
  // before detection.
  auto other = ResolvePluginAgent(NamedAgents("claude-code,cursor"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "Claude Plugin 目前只支持 claude-code，但 -a 指定了 cursor；若该能力也要支持其它 "
            "Agent，请另外发布 type=skill 的资源");
  auto undetected = ResolvePluginAgent(std::nullopt);
  ASSERT_FALSE(undetected);
  EXPECT_TRUE(undetected.error().message().starts_with("未检测到 Claude Code"));
  // The .claude folder alone makes Claude Code count as detected.
  std::filesystem::create_directories(env.home() / ".claude");
  auto found = ResolvePluginAgent(std::nullopt);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ((*found)->Name(), "claude-code");
}

}  // namespace
}  // namespace hivekit::workflow
