#include "source/claude_marketplace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/cache.hpp"
#include "support/git_fixture.hpp"

namespace hivekit::source {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using testsupport::GitSandbox;
using testsupport::ResourceFolder;

std::string SkillMd(const std::string& name) {
  return "---\nname: " + name + "\ndescription: Does " + name + ".\n---\n";
}

// Every kind of source an entry may name, and a plugin.json that leaves its
// version to the entry.
TEST(ClaudeMarketplaceTest, EachEntryFindsItsFolderAndManifest) {
  GitSandbox box;
  box.RedirectGitHub();
  box.CreateRemote("github/acme/ext", {{"skills/ext/SKILL.md", SkillMd("ext")}});
  const std::string mono =
      box.CreateRemote("mono", {{"plugins/sub/agents/a.md", "# agent\n"},
                                {"plugins/sub/.claude-plugin/plugin.json", R"({"name": "sub"})"}});
  ResourceFolder market(box.Root() / "market");
  market
      .File(".claude-plugin/marketplace.json", R"({
  "name": "team", "metadata": {"pluginRoot": "./plugins"},
  "plugins": [
    {"name": "rooted", "source": "rooted", "version": "2.0.0", "description": "From the root"},
    {"name": "ext", "source": {"source": "github", "repo": "acme/ext", "ref": "main"}},
    {"name": "sub", "version": "1.1.0", "description": "In a folder of a repository",
     "source": {"source": "git-subdir", "url": ")" +
                                                   mono + R"(", "path": "plugins/sub"}},
    {"name": "npm-one", "source": {"source": "npm", "package": "@x/y"}}
  ]})")
      .File("plugins/rooted/skills/r/SKILL.md", SkillMd("r"));
  const SourceFolder folder{market.path(), "market", {"local", "", market.path().string(), "", ""}};

  struct Case {
    std::string plugin;
    std::string version_or_error;
    fs::path dir;
    std::string description{};
  } cases[] = {
      {"rooted", "2.0.0", market.path() / "plugins" / "rooted", "From the root"},
      {"ext", "0.0.0", *cache::GetCacheResourcesDir() / "acme--ext"},
      {"sub", "1.1.0", *cache::GetCacheResourcesDir() / URLCacheName(mono).value() / "plugins/sub",
       "In a folder of a repository"},
      {"npm-one", "plugin npm-one 的 source 类型 \"npm\" 不受支持", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plugin);
    auto got = ResolveMarketplacePlugin(Context(), folder, c.plugin, {});
    if (c.dir.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.version_or_error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->LocalPath, c.dir);
    EXPECT_EQ(got->PluginJson.Name, c.plugin);
    EXPECT_EQ(got->PluginJson.Version, c.version_or_error);
    EXPECT_EQ(got->PluginJson.Description, c.description);
    EXPECT_EQ(got->LockSource.Type, "local");
    EXPECT_EQ(got->LockSource.Plugin, c.plugin);
  }
}

TEST(ClaudeMarketplaceTest, AManifestThatIsNoMarketplaceIsRefusedNamingTheEntry) {
  testsupport::ScratchDir tmp;
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"plugins": {}})", "plugins 应是一个列表"},
      {R"({"plugins": [{"source": "./a"}]})", "plugins[0]: plugin 条目缺少 name"},
      {R"({"plugins": [{"name": "a", "source": "./a"}, {"name": "b", "author": "x"}]})",
       "plugins[1]: "},
      {R"([1])", "不是 JSON 对象"},
  };
  for (const Case& c : cases) {
    ResourceFolder f(tmp.path() / "m");
    f.File(".claude-plugin/marketplace.json", c.text);
    auto got = ReadClaudeMarketplace(f.path());
    ASSERT_FALSE(got) << c.text;
    EXPECT_THAT(got.error().message(),
                StartsWith("parse " + (f.path() / ".claude-plugin/marketplace.json").string() +
                           ": " + c.error))
        << c.text;
  }
}

}  // namespace
}  // namespace hivekit::source
