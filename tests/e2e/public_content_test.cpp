// What public skill and plugin repositories hold, installed as the agents
// themselves take it: skills that keep sub-agent prompts beside their SKILL.md,
// plugins whose manifest names nothing but the plugin, skills named by a title,
// and plugins that are checkouts.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/e2e.hpp"
#include "e2e/git_remote.hpp"
#include "e2e/project_fixture.hpp"
#include "support/agent_home.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ReadFile;
using testsupport::ResourceFolder;
using testsupport::WriteFile;
using Args = std::vector<std::string>;

// Each test starts in the project folder made by ProjectTest, with the agents' settings already in
// the sandbox home. It builds resources below sources(), runs hivekit on them, then reads the
// agents' folders, the plugin store and the user lock file to see what was installed and how it
// was recorded.
class PublicContentTest : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    // Writes below home() and so has to follow the base SetUp. The first test names no agent in
    // its first run and still expects links under both .claude and .codex.
    AgentFolders();
  }

  // A test keeps the object it gets and uses it for both Push and GithubRedirect, so that a
  // github.com address given to hivekit is answered by the repository it pushed.
  GitRemotes Remotes() const {
    return GitRemotes(home(), {"HOME=" + home().string(), "PATH=/usr/local/bin:/usr/bin:/bin"});
  }
  // Plugins are placed here as plugins/<name>/<version>, and .claude-plugin/marketplace.json in
  // the same folder lists them.
  fs::path store() const { return home() / ".hivekit" / "claude-marketplace"; }
  // Reads the file again on each call, so a test sees the state after its latest run. The result
  // is a copy: erasing from it, or looking up a missing key, which adds a null, does not touch the
  // file.
  json UserLock() { return json::parse(ReadFile(user_lock())); }

  // Claude Code's own marketplace in miniature: plugin-dev is defined by its
  // entry alone, commit-commands has a plugin.json that names nothing but itself.
  fs::path ClaudeCodeMarketplace() {
    // The stray entry stays in the list although it cannot be installed, so the tests also show
    // that one such entry does not keep the others from being listed or added.
    ResourceFolder f(sources() / "claude-code");
    f.File(".claude-plugin/marketplace.json", R"({
  "$schema": "https://anthropic.com/claude-code/marketplace.schema.json",
  "name": "claude-code-plugins",
  "owner": {"name": "Anthropic", "email": "support@anthropic.com"},
  "plugins": [
    {"name": "plugin-dev", "description": "Plugin development toolkit", "version": "0.1.0",
     "author": {"name": "Anthropic"}, "source": "./plugins/plugin-dev", "category": "development"},
    {"name": "commit-commands", "description": "Commands for git commit workflows",
     "source": "./plugins/commit-commands", "category": "productivity"},
    {"name": "stray", "description": "Points outside", "source": "../elsewhere"}
  ]
})")
        .File("plugins/plugin-dev/agents/plugin-validator.md",
              "---\nname: plugin-validator\ndescription: Validates plugins.\n---\n")
        .File("plugins/plugin-dev/commands/create-plugin.md", "Create a plugin.\n")
        .File("plugins/plugin-dev/skills/hook-development/SKILL.md",
              "---\nname: Hook Development\ndescription: Hooks.\nversion: 0.1.0\n---\n")
        .File("plugins/plugin-dev/skills/plugin-structure/SKILL.md",
              "---\nname: plugin-structure\ndescription: Layout.\n---\n")
        .File("plugins/commit-commands/.claude-plugin/plugin.json",
              R"({"name": "commit-commands"})")
        .File("plugins/commit-commands/commands/commit.md", "Commit the staged changes.\n")
        .File("README.md", "# Claude Code\n");
    // Callers go on using the folder after f is gone, so the files have to outlive the
    // ResourceFolder that wrote them.
    return f.path();
  }

  // Anthropic's skill-creator in miniature: prompts for its sub-agents in
  // agents/, scripts, references, assets and a viewer beside its SKILL.md.
  fs::path SkillCreator(const fs::path& at) {
    // The caller picks the place, so the same skill can stand alone in sources() or sit inside a
    // repository, as the git folder test needs.
    ResourceFolder f(at);
    f.File("SKILL.md",
           "---\nname: skill-creator\ndescription: Create new skills, modify and improve "
           "existing skills, and measure skill performance.\n---\n\n# Skill Creator\n")
        .File("LICENSE.txt", "Apache License 2.0\n")
        .File("agents/grader.md", "# Grader Agent\n\nEvaluate expectations against a transcript.\n")
        .File("agents/analyzer.md", "# Post-hoc Analyzer Agent\n")
        .File("scripts/run_eval.py", "import sys\n")
        .File("references/schemas.md", "# JSON Schemas\n")
        .File("assets/eval_review.html", "<html></html>\n")
        .File("eval-viewer/generate_review.py", "print('review')\n");
    return f.path();
  }
};

TEST_F(PublicContentTest, ASkillWithSubAgentPromptsIsOneSkill) {
  const fs::path skill = SkillCreator(sources() / "skill-creator");
  // The three runs share one home with no clean-up between them, so the second and third add meet
  // the link and lock entry of the run before and must end in the same state. The extra arguments
  // leave everything to detection, then name the type, then narrow the agents.
  for (const Args& extra : {Args{}, Args{"--type", "skill"}, Args{"-a", "claude-code"}}) {
    Args args{"add", skill.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = Run(args);
    ASSERT_EQ(r.ExitCode, 0) << ::testing::PrintToString(extra) << r.Out << r.Err;
    fs::path link = home() / ".claude" / "skills" / "skill-creator";
    // is_symlink looks at the link itself and read_symlink at its stored target, so a copy of the
    // folder, or a link to another place, fails here.
    ASSERT_TRUE(fs::is_symlink(link)) << link;
    EXPECT_EQ(fs::read_symlink(link), skill);
    EXPECT_TRUE(fs::exists(link / "agents" / "grader.md"));
    json entry = UserLock()["resources"]["skill-creator"];
    EXPECT_EQ(entry["type"], "skill");
    // One entry with no subSkills: the Markdown files in agents/ must not turn the skill into a
    // group of resources.
    EXPECT_FALSE(entry.contains("subSkills")) << entry;
  }
  // This link comes from the runs that named no agent. The last run was for claude-code alone and
  // must have left it in place.
  EXPECT_TRUE(fs::is_symlink(home() / ".codex" / "skills" / "skill-creator"));
  // The plugin store would exist if any of the three runs had taken the folder for a plugin.
  EXPECT_FALSE(fs::exists(store()));
}

// 27 of Claude Code's official plugins name no version, 4 no author; Claude
// loads them all, so only the name is required to install. Publishing still
// needs what the registry keeps.
TEST_F(PublicContentTest, AManifestWithOnlyANameInstallsAsVersionZero) {
  // The two folders take different ways in. This one has hooks and goes to the plugin store; the
  // next has only a slash command and lands in .claude/commands. Both have to cope with the
  // missing version.
  ResourceFolder plugin(sources() / "security-guidance");
  plugin.Manifest(R"({"name": "security-guidance"})")
      .File("hooks/hooks.json",
            R"({"hooks": {"PreToolUse": [{"matcher": "Edit|Write", "hooks": [{"type": "command",)"
            R"( "command": "python3 ${CLAUDE_PLUGIN_ROOT}/hooks/reminder.py"}]}]}})")
      .File("hooks/reminder.py", "print('careful')\n");
  ResourceFolder commands(sources() / "commit-commands");
  commands.Manifest(R"({"name": "commit-commands", "description": "Commit helpers"})")
      .Command("commit.md");

  auto r = Run({"add", plugin.path().string(), "--json"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  // Parsing the whole of standard output also checks that --json prints nothing else there, since
  // other text around the document would make the parse throw.
  json out = json::parse(r.Out);
  EXPECT_EQ(out["type"], "plugin");
  EXPECT_EQ(out["version"], "0.0.0");
  // The version is a folder name in the store, so a value has to stand in for the missing one
  // before the path can be built.
  EXPECT_TRUE(
      fs::exists(store() / "plugins" / "security-guidance" / "0.0.0" / "hooks" / "reminder.py"));
  // The store's list has to give the same version as the folder name. Index 0 is enough, as only
  // one plugin has been added so far.
  json listed = json::parse(ReadFile(store() / ".claude-plugin" / "marketplace.json"));
  EXPECT_EQ(listed["plugins"][0]["version"], "0.0.0");

  r = Run({"add", commands.path().string(), "-a", "claude-code"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(fs::exists(home() / ".claude" / "commands" / "commit-commands" / "commit.md"));
  // Read after both adds, so it also shows that the second add kept the first one's entry.
  json lock = UserLock()["resources"];
  EXPECT_EQ(lock["security-guidance"]["version"], "0.0.0");
  EXPECT_EQ(lock["commit-commands"]["version"], "0.0.0");

  // publish works on the current folder. ProjectTest's TearDown goes back to the folder the test
  // program started in.
  fs::current_path(plugin.path());
  r = Run({"publish", "--dry-run"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
  // The 0.0.0 belongs to the installation only. Had add written it into the source's plugin.json,
  // the version would not be empty here.
  EXPECT_NE(r.Err.find("version: String must contain at least 1 character(s)"), std::string::npos)
      << r.Err;
}

// Claude Code's own plugins give eight skills a title for a name; Claude
// registers a skill folder only under a skill name.
TEST_F(PublicContentTest, ATitledSkillIsInstalledUnderItsFolderName) {
  // The folder is hook-development while the front matter says "Hook Development", so the two
  // candidate names differ and the checks below can tell which one was used.
  ResourceFolder skill(sources() / "hook-development");
  skill
      .File("SKILL.md",
            "---\nname: Hook Development\ndescription: This skill should be used when the user "
            "asks to \"create a hook\".\nversion: 0.1.0\n---\n\n# Hook Development\n")
      .File("references/patterns.md", "# Patterns\n");

  // One -a with a comma names two agents, and both must get the skill under the same name.
  auto r = Run({"add", skill.path().string(), "-a", "claude-code,codex"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  for (const char* agent : {".claude", ".codex"}) {
    fs::path skills = home() / agent / "skills";
    EXPECT_TRUE(fs::is_symlink(skills / "hook-development")) << agent;
    // symlink_status does not follow links, so even a dangling link under the title would be
    // found. A plain exists on the path would report such a link as missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(skills / "Hook Development"))) << agent;
  }
  json lock = UserLock()["resources"];
  // Asserted before the lookup below, because operator[] on a missing key would add it to this
  // copy and upset the size check.
  ASSERT_TRUE(lock.contains("hook-development")) << lock;
  EXPECT_EQ(lock["hook-development"]["version"], "0.1.0");
  // A size of one rules out a second entry under the title.
  EXPECT_EQ(lock.size(), 1u);
}

// The plugin mixes content with leftovers at several depths: core/ is a folder of its own naming
// and must be kept, while .git, node_modules and both .DS_Store files must be dropped.
TEST_F(PublicContentTest, ThePluginStoreTakesNoCheckoutData) {
  ResourceFolder plugin = testsupport::PluginFolder(sources() / "hookify", "hookify");
  plugin.File("core/rule_engine.py", "RULES = []\n")
      .File(".git/HEAD", "ref: refs/heads/main\n")
      .File(".git/objects/pack/pack-1.pack", std::string(4096, 'x'))
      .File("node_modules/left-pad/index.js", "module.exports = 1;\n")
      .File(".DS_Store", "finder")
      .File("skills/hookify/.DS_Store", "finder");

  auto r = Run({"add", plugin.path().string()});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  const fs::path placed = store() / "plugins" / "hookify" / "1.0.0";
  // The full tree is compared, folders included, so an emptied node_modules/ left behind would
  // fail just as a missing file would.
  EXPECT_EQ(testsupport::ListTree(placed),
            (std::vector<std::string>{".claude-plugin/", ".claude-plugin/plugin.json", "agents/",
                                      "agents/helper.md", "commands/", "commands/run.md", "core/",
                                      "core/rule_engine.py", "hooks/", "hooks/hooks.json",
                                      "skills/", "skills/hookify/", "skills/hookify/SKILL.md"}));
  // The checkout itself is left as it was.
  EXPECT_TRUE(fs::exists(plugin.path() / ".git" / "HEAD"));
}

// The address a browser shows for a folder of a GitHub repository installs
// that folder, and so does "<git URL>#<ref>:<folder>" for any repository; the
// lock entry names the folder, so a restore clones and picks the same one.
TEST_F(PublicContentTest, AFolderInsideAGitRepositoryInstallsAndRestores) {
  // The repository holds two skills, so each add below has to pick its own folder and leave the
  // other alone.
  ResourceFolder repo(sources() / "skills-repo");
  repo.File("README.md", "# Skills\n")
      .File("skills/pdf/SKILL.md", "---\nname: pdf\ndescription: Fill PDF forms.\n---\n");
  SkillCreator(repo.path() / "skills" / "skill-creator");
  GitRemotes remotes = Remotes();
  const fs::path bare = remotes.Push("acme/skills", repo.path());
  const auto github = remotes.GithubRedirect();
  const fs::path clone = home() / ".hivekit" / "skillcache" / "resources" / "acme--skills";

  // The address splits into the repository acme/skills, the ref main and the folder
  // skills/skill-creator, which are the values expected in the lock entry.
  auto r = Run(
      {"add", "https://github.com/acme/skills/tree/main/skills/skill-creator", "-a", "claude-code"},
      github);
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  const fs::path link = home() / ".claude" / "skills" / "skill-creator";
  // The link leads into the cached clone and not to a copy, so the installed skill works only
  // while that clone exists.
  EXPECT_EQ(fs::read_symlink(link), clone / "skills" / "skill-creator");
  json entry = UserLock()["resources"]["skill-creator"];
  EXPECT_EQ(entry["type"], "skill");
  json source = entry["source"];
  // The commit id depends on the push, so it is taken out of this copy before the rest of the
  // source is compared in full.
  source.erase("commit");
  EXPECT_EQ(source, (json{{"type", "github"},
                          {"repo", "acme/skills"},
                          {"path", "skills/skill-creator"},
                          {"ref", "main"}}));

  // Here "#main:skills/pdf" gives the ref before the colon and the folder after it.
  r = Run({"add", "file://" + bare.string() + "#main:skills/pdf", "-a", "claude-code"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(UserLock()["resources"]["pdf"]["source"]["path"], "skills/pdf");

  // With the link and the clone both gone, the lock file is all that is left to restore from.
  // fs::remove on a link deletes the link and not the folder it points to.
  fs::remove(link);
  fs::remove_all(clone);
  // add without a source restores what the lock file lists. The redirect is needed again because
  // the recorded source is a GitHub repository.
  r = Run({"add"}, github);
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(fs::read_symlink(link), clone / "skills" / "skill-creator");
  EXPECT_TRUE(fs::exists(link / "agents" / "grader.md"));
  // Still two entries: a restore neither adds nor loses any.
  EXPECT_EQ(UserLock()["resources"].size(), 2u);

  // A folder outside the repository is not the repository's to give.
  r = Run({"add", "file://" + bare.string() + "#main:../..", "-a", "claude-code"});
  // The repository and the ref are the ones that worked above, so only the path ../.. can be the
  // cause of this refusal.
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Err.find("git source 的 path 不能指向仓库之外: ../.."), std::string::npos) << r.Err;
}

TEST_F(PublicContentTest, AMarketplaceOffersItsPluginsOneByOne) {
  const fs::path market = ClaudeCodeMarketplace();

  auto listed = Run({"list", "--remote", market.string()});
  ASSERT_EQ(listed.ExitCode, 0) << listed.Out << listed.Err;
  for (const char* name : {"plugin-dev", "commit-commands", "Plugin development toolkit"})
    EXPECT_NE(listed.Out.find(name), std::string::npos) << name << "\n" << listed.Out;
  listed = Run({"list", "--remote", market.string(), "--json"});
  json offered = json::parse(listed.Out);
  EXPECT_EQ(offered["marketplace"], "claude-code-plugins");
  // The source is shown as the marketplace file writes it, relative and not resolved.
  EXPECT_EQ(offered["resources"][0]["source"], "./plugins/plugin-dev");

  // Without --plugin the folder is no resource, and says what it is.
  auto r = Run({"add", market.string()});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Err.find("--plugin <name>"), std::string::npos) << r.Err;

  r = Run({"add", market.string(), "--plugin", "plugin-dev"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  // The folder has no plugin.json, so the 0.1.0 in this path can only come from the marketplace
  // entry.
  const fs::path placed = store() / "plugins" / "plugin-dev" / "0.1.0";
  json manifest = json::parse(ReadFile(placed / ".claude-plugin" / "plugin.json"));
  EXPECT_EQ(manifest["name"], "plugin-dev");
  EXPECT_EQ(manifest["version"], "0.1.0");
  EXPECT_TRUE(fs::exists(placed / "skills" / "hook-development" / "SKILL.md"));
  // The manifest made from the entry goes into the store alone; the marketplace folder must not
  // gain one.
  EXPECT_FALSE(fs::exists(market / "plugins" / "plugin-dev" / ".claude-plugin"));
  json entry = UserLock()["resources"]["plugin-dev"];
  EXPECT_EQ(entry["type"], "plugin");
  // The lock names the marketplace and the plugin, not the plugin's folder, so that a restore can
  // look the plugin up in the list again.
  EXPECT_EQ(entry["source"],
            (json{{"type", "local"}, {"url", market.string()}, {"plugin", "plugin-dev"}}));

  // From git, a plugin of slash commands only is a skill for every agent.
  GitRemotes remotes = Remotes();
  remotes.Push("anthropics/claude-code", market);
  r = Run({"add", "https://github.com/anthropics/claude-code.git", "--plugin", "commit-commands",
           "-a", "claude-code"},
          remotes.GithubRedirect());
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(fs::exists(home() / ".claude" / "commands" / "commit-commands" / "commit.md"));
  json plugin_source = UserLock()["resources"]["commit-commands"]["source"];
  plugin_source.erase("commit");
  EXPECT_EQ(plugin_source, (json{{"type", "github"},
                                 {"repo", "anthropics/claude-code"},
                                 {"plugin", "commit-commands"}}));

  // A restore reads the marketplace again and picks the same plugins.
  fs::remove_all(store() / "plugins");
  // Removes both installed forms, the stored plugin from the local marketplace and the commands
  // from the git one, so a single restore has to deal with both kinds of source.
  fs::remove_all(home() / ".claude" / "commands" / "commit-commands");
  r = Run({"add"}, remotes.GithubRedirect());
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(fs::exists(placed / ".claude-plugin" / "plugin.json"));
  EXPECT_TRUE(fs::exists(home() / ".claude" / "commands" / "commit-commands" / "commit.md"));

  // The first message lists stray among the names on offer, although the second case shows that it
  // is refused when chosen.
  struct Refusal {
    std::string plugin, error;
  } refusals[] = {
      {"nonesuch",
       "Marketplace claude-code-plugins 中没有名为 nonesuch 的 plugin（有: plugin-dev, "
       "commit-commands, stray）"},
      {"stray", "plugin stray 的 source 不能指向 Marketplace 之外: ../elsewhere"},
  };
  for (const Refusal& c : refusals) {
    r = Run({"add", market.string(), "--plugin", c.plugin});
    EXPECT_EQ(r.ExitCode, 1) << c.plugin;
    EXPECT_NE(r.Err.find(c.error), std::string::npos) << r.Err;
  }
}

// Codex expands nothing in http_headers: "${CONTEXT7_API_KEY:-}" would reach
// the server as those very characters. Its own keys take the variable.
TEST_F(PublicContentTest, HeadersFromTheEnvironmentReachCodexInItsOwnForm) {
  // The headers cover three forms: a value that is wholly a variable, with an empty default; a
  // variable after "Bearer "; and plain text. Each has to end up under a different key of the
  // Codex configuration.
  ResourceFolder mcp(sources() / "docs-servers");
  mcp.Manifest(testsupport::ManifestJson("docs-servers")).McpJson(R"({"mcpServers": {
  "docs": {"type": "http", "url": "https://mcp.context7.com/mcp",
           "headers": {"Authorization": "${CONTEXT7_API_KEY:-}"}},
  "github": {"type": "http", "url": "https://api.githubcopilot.com/mcp/",
             "headers": {"Authorization": "Bearer ${GITHUB_PERSONAL_ACCESS_TOKEN}",
                         "X-MCP-Toolsets": "repos,issues"}}}})");
  auto r = Run({"add", mcp.path().string(), "-a", "codex", "-y"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  const fs::path config = home() / ".codex" / "config.toml";
  // The table is copied out because the parsed file is a temporary that ends with this statement.
  toml::table servers = *toml::parse_file(config.string())["mcp_servers"].as_table();
  // "${CONTEXT7_API_KEY:-}" becomes the bare name CONTEXT7_API_KEY, without braces or default.
  // value_or turns a missing key into an empty string, so the comparison fails instead of the
  // program.
  EXPECT_EQ(servers["docs"]["env_http_headers"]["Authorization"].value_or(std::string()),
            "CONTEXT7_API_KEY");
  // "Bearer ${GITHUB_PERSONAL_ACCESS_TOKEN}" has a key of its own, which takes the variable's name
  // without the word Bearer.
  EXPECT_EQ(servers["github"]["bearer_token_env_var"].value_or(std::string()),
            "GITHUB_PERSONAL_ACCESS_TOKEN");
  EXPECT_EQ(servers["github"]["http_headers"]["X-MCP-Toolsets"].value_or(std::string()),
            "repos,issues");
  // Searches the whole file, so an unexpanded variable is also caught under a key not looked up
  // above.
  EXPECT_EQ(ReadFile(config).find("${"), std::string::npos) << ReadFile(config);
}

}  // namespace
}  // namespace hivekit::e2e
