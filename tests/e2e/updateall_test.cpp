// `hivekit updateall` against real sources: a git repository that gained a
// commit, local folders that changed, lock files of both scopes, and lock
// entries that are disabled or can no longer be fetched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/installed_state.hpp"
#include "e2e/registry_fixture.hpp"
#include "support/git_fixture.hpp"

namespace hivekit::e2e {
namespace {

using nlohmann::json;
using testsupport::ManifestJson;

// What every run here gets: the index repository is a folder that does not
// exist (so the forced refresh fails quietly instead of reaching out), and git
// URLs below https://git.example.test/ read the sandbox's bare repositories.
std::vector<std::string> OfflineSources(const fs::path& home, const testsupport::GitSandbox& git) {
  return {"HIVEKIT_INDEX_REPO_URL=file://" + (home / "no-index.git").string(),
          "GIT_CONFIG_NOSYSTEM=1",
          "GIT_TERMINAL_PROMPT=0",
          "GIT_CONFIG_COUNT=1",
          "GIT_CONFIG_KEY_0=url.file://" + (git.Root() / "remotes").string() + "/.insteadOf",
          "GIT_CONFIG_VALUE_0=https://git.example.test/"};
}

// Each test gets its own sandbox home and its own git remotes. The usual course is to install with
// `add` or write a lock file by hand, change the source, run `updateall` through RunU, and then
// compare the output, the lock file and the agents' folders. RunU is used instead of Run because
// the plain call would lack the git redirection.
class UpdateAllTest : public InstalledTest {
 protected:
  testing::ProcessResult RunU(const std::vector<std::string>& args) {
    return Run(args, OfflineSources(home(), git_));
  }

  // Files of a skill pack `name` at `version` with the sub-skills `subs`.
  static testsupport::Files PackFiles(const std::string& name, const std::string& version,
                                      const std::vector<std::string>& subs) {
    // The manifest carries the version that `updateall` reports. Leaving a name out of `subs`
    // makes a newer pack without that sub-skill.
    testsupport::Files files{{".claude-plugin/plugin.json", ManifestJson(name, version)}};
    for (const std::string& sub : subs)
      files["skills/" + sub + "/SKILL.md"] = "---\nname: " + sub + "\ndescription: d\n---\n";
    return files;
  }
  // A local resource folder under home/src written from `files`.
  fs::path LocalSource(const std::string& name, const testsupport::Files& files) {
    // The folder stays where it is, and the lock records its path. Tests make a new version by
    // rewriting files in place, with no second `add`.
    fs::path dir = home() / "src" / name;
    testsupport::WriteFiles(dir, files);
    return dir;
  }

  json Entry(const fs::path& lock, const std::string& name) {
    // The file is read again on each call, so a value fetched before a run does not change with
    // it. A name that is not in the lock gives null, which fails a comparison with a version
    // instead of throwing.
    return ReadJson(lock)["resources"][name];
  }

  testsupport::GitSandbox git_;
};

TEST_F(UpdateAllTest, FollowsANewCommitOfAGitSourceAndANewVersionOfALocalFolder) {
  git_.CreateRemote("tool", PackFiles("tool", "1.0.0", {"alpha", "beta"}));
  fs::path kit = LocalSource("kit", PackFiles("kit", "1.0.0", {"kit"}));
  ASSERT_EQ(RunU({"add", "https://git.example.test/tool.git", "-a", "claude-code,cursor"}).ExitCode,
            0);
  ASSERT_EQ(RunU({"add", kit.string(), "-a", "claude-code"}).ExitCode, 0);
  // A ref pinned in the lock file does not hold the update back.
  json lock = ReadJson(UserLock());
  // The pin names the commit that is installed now. If the update followed it, the tool would stay
  // at 1.0.0.
  lock["resources"]["tool"]["source"]["ref"] = git_.Head("tool");
  WriteFile(UserLock(), lock.dump(2));
  const std::string old_integrity = Entry(UserLock(), "tool")["integrity"];

  // The files for 2.0.0 just leave beta out, which deletes nothing by itself, so beta is removed
  // from the work tree and the index before the commit.
  git_.Git(git_.Root() / "work" / "tool", {"rm", "-q", "-r", "skills/beta"});
  git_.Commit("tool", PackFiles("tool", "2.0.0", {"alpha"}), "2.0.0 without beta");
  // A local folder has no commit to compare; a higher version in its manifest is the whole change.
  testsupport::WriteFile(kit / ".claude-plugin/plugin.json", ManifestJson("kit", "1.1.0"));

  // The dry run compares the commit the lock records with the remote's.
  const std::string locked = Entry(UserLock(), "tool")["source"]["commit"];
  auto r = RunU({"updateall", "--dry-run"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  // The left side is the locked version and commit, the right side the remote's head, both cut to
  // seven digits. The new version number is not part of the line: a dry run knows the remote by
  // its commit.
  EXPECT_NE(r.Out.find("  tool: 1.0.0 @" + locked.substr(0, 7) + " → " +
                       git_.Head("tool").substr(0, 7) + " -> claude-code, cursor"),
            std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("  kit: 从 " + kit.string() + " 重新读取 -> claude-code"), std::string::npos)
      << r.Out;
  // The dry run must leave the lock as it was, or the real run below would have nothing to report
  // as the previous version.
  EXPECT_EQ(Entry(UserLock(), "tool")["version"], "1.0.0");

  r = RunU({"updateall", "--json"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  // There is one item for each pair of resource and agent, so the tool with its two agents and the
  // kit with one give three. Arrays compare in order, which also fixes the sorting: kit comes
  // before tool although tool was added first.
  EXPECT_EQ(json::parse(r.Out), (json{{"updated",
                                       {{{"name", "kit"},
                                         {"version", "1.1.0"},
                                         {"previousVersion", "1.0.0"},
                                         {"agent", "claude-code"},
                                         {"scope", "user"}},
                                        {{"name", "tool"},
                                         {"version", "2.0.0"},
                                         {"previousVersion", "1.0.0"},
                                         {"agent", "claude-code"},
                                         {"scope", "user"}},
                                        {{"name", "tool"},
                                         {"version", "2.0.0"},
                                         {"previousVersion", "1.0.0"},
                                         {"agent", "cursor"},
                                         {"scope", "user"}}}},
                                      {"failed", json::array()}}));

  json tool = Entry(UserLock(), "tool");
  EXPECT_EQ(tool["version"], "2.0.0");
  EXPECT_EQ(tool["subSkills"], json{"alpha"});
  EXPECT_NE(tool["integrity"], old_integrity);
  // The update drops the pin instead of moving it to the new commit.
  EXPECT_FALSE(tool["source"].contains("ref")) << tool["source"];
  EXPECT_EQ(Entry(UserLock(), "kit")["version"], "1.1.0");
  for (const char* agent_dir : {".claude", ".cursor"}) {
    EXPECT_TRUE(fs::exists(home() / agent_dir / "skills" / "alpha" / "SKILL.md")) << agent_dir;
    // A sub-skill that the new version no longer has must leave every agent it was installed in,
    // here both.
    EXPECT_FALSE(Present(home() / agent_dir / "skills" / "beta")) << agent_dir;
  }
}

TEST_F(UpdateAllTest, FailuresDisabledEntriesAndDisabledInstallations) {
  fs::path kit = LocalSource("kit", PackFiles("kit", "2.0.0", {"kit"}));
  fs::path solo = LocalSource("solo", PackFiles("solo", "3.0.0", {"solo"}));
  ojson kit_src{{"type", "local"}, {"url", kit.string()}};
  ojson kit_entry =
      LockEntry("skill", {Installation("claude-code"), Installation("cursor")}, kit_src);
  // This switches off the whole resource, while solo below has a single installation switched off,
  // through the last argument of Installation.
  kit_entry["disabled"] = true;
  // The folder of `gone` is never created, so both of its installations fail. The other two
  // sources exist and are newer than the 1.0.0 in the lock.
  WriteFile(
      UserLock(),
      LockText({{"gone", LockEntry("skill", {Installation("claude-code"), Installation("cursor")},
                                   ojson{{"type", "local"}, {"url", (home() / "gone").string()}})},
                {"kit", kit_entry},
                {"solo", LockEntry("skill",
                                   {Installation("claude-code"),
                                    Installation("cursor", "symlink", "user", true)},
                                   ojson{{"type", "local"}, {"url", solo.string()}})}}));

  auto r = RunU({"updateall"});
  EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("已刷新元数据（停用中，未重建链）: kit@1.0.0 → 2.0.0"), std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("跳过重建链(该 agent 已停用): solo -> cursor"), std::string::npos) << r.Out;
  // The two failures are gone's two agents: failures count installations, while the first number
  // counts resources. One failed item is enough for exit code 1, even with successes beside it.
  EXPECT_NE(r.Out.find("共处理 3 个资源；成功 3 项，失败 2 项"), std::string::npos) << r.Out;
  EXPECT_NE(r.Err.find("2 项更新失败"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("gone@claude-code: "), std::string::npos) << r.Err;

  // The lock file is written even though some items failed.
  json kit_now = Entry(UserLock(), "kit");
  EXPECT_EQ(kit_now["version"], "2.0.0");
  // This is the value LockEntry filled in. A different one shows that the refresh computed the
  // integrity from the real folder, although no link was rebuilt.
  EXPECT_NE(kit_now["integrity"], "sha256-0123456789abcdef");
  EXPECT_EQ(kit_now["disabled"], true);
  // Refreshing a disabled resource must not bring it back into an agent.
  EXPECT_FALSE(Present(home() / ".claude" / "skills" / "kit"));
  EXPECT_TRUE(Present(home() / ".claude" / "skills" / "solo"));
  EXPECT_FALSE(Present(home() / ".cursor" / "skills" / "solo"));
  json solo_now = Entry(UserLock(), "solo");
  // The key may be absent for an enabled installation, so it is read with false as the default.
  // The update has to keep the flag on cursor and must not spread it to claude-code.
  for (const json& inst : solo_now["installations"])
    EXPECT_EQ(inst.value("disabled", false), inst["agent"] == "cursor") << inst;

  // Now the lock holds nothing but an entry that fails. With no success at all, --json prints an
  // error object instead of the lists of updated and failed items.
  WriteFile(UserLock(),
            LockText({{"gone", LockEntry("skill", {Installation("claude-code")},
                                         ojson{{"type", "local"}, {"url", "/nowhere"}})}}));
  r = RunU({"updateall", "--json"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(json::parse(r.Out)["error"]["message"], "所有资源更新均失败") << r.Out;
}

TEST_F(UpdateAllTest, AServerTheNewStateLacksLeavesTheAgents) {
  fs::path tool =
      LocalSource("tool", {{".claude-plugin/plugin.json", ManifestJson("tool")},
                           {".mcp.json", R"({"mcpServers": {"old-name": {"command": "a"}}})"}});
  ASSERT_EQ(RunU({"add", tool.string(), "-y", "-a", "claude-code,codex"}).ExitCode, 0);
  // Renaming a server amounts to one that disappears and one that is new; nothing connects the two
  // names.
  WriteFile(tool / ".mcp.json", R"({"mcpServers": {"new-name": {"command": "a"}}})");

  // The run is limited to claude-code, yet codex is cleaned as well. The entry keeps one list of
  // server names for all its agents, and after this run old-name is no longer in it, as the last
  // check shows.
  auto r = RunU({"updateall", "-a", "claude-code"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("已从 codex 清理 MCP 配置 \"old-name\"（新定义中已没有它）"),
            std::string::npos)
      << r.Out;
  json claude = ReadJson(home() / ".claude.json")["mcpServers"];
  EXPECT_TRUE(claude.contains("new-name")) << claude;
  EXPECT_FALSE(claude.contains("old-name")) << claude;
  EXPECT_EQ(ReadFile(home() / ".codex" / "config.toml").find("old-name"), std::string::npos);
  EXPECT_EQ(Entry(UserLock(), "tool")["mcpServerNames"], json{"new-name"});
}

TEST_F(UpdateAllTest, TheProjectLockFileUnlessTheUserScopeIsWritten) {
  fs::path p = LocalSource("p", PackFiles("p", "1.0.0", {"p"}));
  fs::path u = LocalSource("u", PackFiles("u", "1.0.0", {"u"}));
  ASSERT_EQ(RunU({"add", p.string(), "-a", "claude-code", "--scope", "project"}).ExitCode, 0);
  ASSERT_EQ(RunU({"add", u.string(), "-a", "claude-code"}).ExitCode, 0);
  // Both sources get a newer version, so whichever lock file stays at 1.0.0 was left alone by
  // choice and not for lack of an update.
  testsupport::WriteFile(p / ".claude-plugin/plugin.json", ManifestJson("p", "1.1.0"));
  testsupport::WriteFile(u / ".claude-plugin/plugin.json", ManifestJson("u", "1.1.0"));

  // No scope is given. With lock files in both scopes the project's is taken, and the user's entry
  // has to wait for the run that names its scope.
  auto r = RunU({"updateall", "-a", "claude-code"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("锁文件已更新: " + ProjectLock().string()), std::string::npos) << r.Out;
  EXPECT_EQ(Entry(ProjectLock(), "p")["version"], "1.1.0");
  EXPECT_EQ(Entry(UserLock(), "u")["version"], "1.0.0");

  r = RunU({"updateall", "-a", "claude-code", "--scope", "user"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(Entry(UserLock(), "u")["version"], "1.1.0");
}

// The lock another process takes to change a lock file, held by this test.
class HeldScopeLock {
 public:
  explicit HeldScopeLock(const fs::path& lock_file) {
    // The lock sits on a file of its own beside the lock file, named with .lock added, and is
    // created if needed. O_CLOEXEC keeps the descriptor out of the program started later: this
    // kind of lock belongs to the open file, so an inherited copy would share it.
    fd_ = ::open((lock_file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Zeroed fields are part of the request: start 0 with length 0 covers the whole file, and
    // open-file locks require l_pid to be 0.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // This call does not wait. If the lock is already taken, or the open above failed and left -1,
    // it returns -1 and the expectation reports it.
    EXPECT_EQ(::fcntl(fd_, F_OFD_SETLK, &fl), 0);
  }
  // Closing the one descriptor releases the lock, so the lock lasts exactly as long as the object.
  ~HeldScopeLock() { ::close(fd_); }
  // A copy would close the same descriptor a second time, so copying is ruled out.
  HeldScopeLock(const HeldScopeLock&) = delete;
  HeldScopeLock& operator=(const HeldScopeLock&) = delete;

 private:
  int fd_ = -1;
};

TEST_F(UpdateAllTest, ADefaultRunThatPicksTheProjectLockFileWaitsForItsLock) {
  fs::path p = LocalSource("p", PackFiles("p", "1.0.0", {"p"}));
  ASSERT_EQ(RunU({"add", p.string(), "-a", "claude-code", "--scope", "project"}).ExitCode, 0);
  testsupport::WriteFile(p / ".claude-plugin/plugin.json", ManifestJson("p", "1.1.0"));

  {
    // Only the user scope is named, but the project's file is the one written.
    HeldScopeLock held(ProjectLock());
    // The environment is spelled out because RunProcess is called directly, to pass a time limit
    // that RunU has no parameter for.
    std::vector<std::string> env{"HOME=" + home().string(), "NO_COLOR=", "HIVEKIT_NO_UPDATE=1",
                                 "PATH=/usr/local/bin:/usr/bin:/bin",
                                 "HIVEKIT_INDEX_REPO_URL=file:///nonexistent/index.git"};
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
    // Three seconds is the time the program is given to show that it waits. It must not finish,
    // and it must not give up with an error of its own.
    auto r = testing::RunProcess(std::getenv("HIVEKIT_BINARY"), {"updateall", "-a", "claude-code"},
                                 env, std::chrono::seconds(3));
    // 137 stands for an end by signal 9: the program was still waiting when its time ran out. An
    // ordinary exit would mean that it had ignored the lock or refused to wait.
    EXPECT_EQ(r.ExitCode, 128 + 9) << r.Out << r.Err;
    EXPECT_EQ(Entry(ProjectLock(), "p")["version"], "1.0.0");
  }
  // The block above has ended and released the lock, so the same command now runs through. This
  // shows that the lock was what held it up.
  auto r = RunU({"updateall", "-a", "claude-code"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(Entry(ProjectLock(), "p")["version"], "1.1.0");
}

TEST_F(UpdateAllTest, RefusalsAndNothingToUpdate) {
  struct Case {
    std::vector<std::string> args;
    bool with_lock;
    int exit_code;
    std::string text;  // in stdout (success) or stderr (failure)
  };
  // An invalid type is refused before the scope lock is taken.
  auto r = RunU({"updateall", "--type=pack"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Err.find("无效的 --type 值: pack"), std::string::npos) << r.Err;
  // The absent file is the proof of the order: taking the scope lock would have created it.
  EXPECT_FALSE(Present(home() / ".hivekit" / "lock.json.lock"));

  // No lock file at all is an error, while a lock file without a match is a success with a
  // message. The last case names cursor first and expects the agents sorted in the text.
  const Case cases[] = {
      {{"updateall"}, false, 1, "未找到锁文件"},
      {{"updateall", "-a", "claude-code"}, true, 0, "锁文件里没有匹配 Agent [claude-code] 的资源"},
      {{"updateall", "-a", "cursor,claude-code", "--type", "mcp"},
       true,
       0,
       "锁文件里没有匹配 Agent [claude-code, cursor] 且 type=mcp 的资源"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // Every case starts without state from the one before, so the first really has no lock file.
    fs::remove_all(home() / ".hivekit", ec);
    if (c.with_lock)
      WriteFile(UserLock(), LockText({{"kit", LockEntry("skill", {Installation("cursor")})}}));
    r = RunU(c.args);
    EXPECT_EQ(r.ExitCode, c.exit_code) << c.text << "\n" << r.Out << r.Err;
    // The exit code decides which stream must hold the text, so a message on the wrong one fails
    // the case.
    EXPECT_NE((c.exit_code == 0 ? r.Out : r.Err).find(c.text), std::string::npos) << r.Out << r.Err;
  }
  // The lock file of the last case is still there and lists cursor alone, so claude-code matches
  // nothing. The JSON is then a bare empty array, not the object with updated and failed.
  r = RunU({"updateall", "-a", "claude-code", "--json"});
  EXPECT_EQ(r.Out, "[]\n");
}

// Registry resources against the project's own registry server, next to a
// git repository and a local folder.
class UpdateAllRegistryTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // A fatal failure in the base does not stop this function by itself; logging in makes no sense
    // after one.
    if (HasFatalFailure()) return;
    fs::create_directories(home() / ".claude");
    Login();
  }
  testing::ProcessResult RunU(const std::vector<std::string>& args) {
    // The registry tests need the same redirection, because the resources beside the registry's
    // come from git.
    return RunR(args, OfflineSources(home(), git_));
  }
  // Publishes `name` at `version`, its SKILL.md saying `text`.
  void PublishSkill(const std::string& name, const std::string& version,
                    const std::string& text = "d") {
    fs::path src = home() / "src" / name;
    testsupport::SkillFolder(src, name, version);
    // Written after SkillFolder so that this text is the one published. A test can then tell two
    // versions apart by the installed SKILL.md and not just by the number.
    WriteFile(src / "skills" / name / "SKILL.md",
              "---\nname: " + name + "\ndescription: " + text + "\n---\n");
    Publish(src);
  }
  // What the daemon leaves when it installed `name` for a group whose policy is `policy`.
  void InstalledForAGroup(const std::string& name, const std::string& policy) {
    fs::path state = home() / ".hivekit" / "daemon";
    // The two files belong together through the name: this one says that the resource came from a
    // group, the next one which versions that group allows.
    WriteFile(state / "install_sources.json",
              json{{"schemaVersion", 1}, {"sources", {{name, "group"}}}}.dump());
    WriteFile(state / "desired_config.json",
              json{{"schemaVersion", 1},
                   {"deviceRevision", 1},
                   {"desiredSkills", {{{"name", name}, {"versionPolicy", policy}}}}}
                  .dump());
  }
  json UserLockJson() { return json::parse(ReadFile(home() / ".hivekit" / "lock.json")); }

  testsupport::GitSandbox git_;
};

TEST_F(UpdateAllRegistryTest, ARegistryResourceMovesToTheNewestVersionSayingFromWhich) {
  PublishSkill("kit", "1.0.0");
  ASSERT_EQ(RunU({"add", "kit", "-a", "claude-code"}).ExitCode, 0);
  PublishSkill("kit", "1.1.0", "newer");
  // Removing the cache means that the dry run would have to create it again in order to download,
  // which the comparison of the folder tree would reveal.
  fs::remove_all(home() / ".hivekit" / "skillcache");

  // A dry run says so and changes no file.
  const std::vector<std::string> before = testsupport::ListTree(home() / ".hivekit");
  // The lock file's content is compared on its own, in addition to the tree.
  const std::string lock_before = ReadFile(home() / ".hivekit" / "lock.json");
  auto r = RunU({"updateall", "--dry-run"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("  kit: 1.0.0 → 1.1.0 -> claude-code"), std::string::npos) << r.Out;
  EXPECT_EQ(testsupport::ListTree(home() / ".hivekit"), before);
  EXPECT_EQ(ReadFile(home() / ".hivekit" / "lock.json"), lock_before);

  r = RunU({"updateall"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("已更新: kit@1.0.0 → 1.1.0 -> claude-code (user)"), std::string::npos)
      << r.Out;
  json lock = UserLockJson();
  EXPECT_EQ(lock["resources"]["kit"]["version"], "1.1.0");
  // The whole object is compared, so an update that stored a pinned version or an address in the
  // source would fail here.
  EXPECT_EQ(lock["resources"]["kit"]["source"], (json{{"type", "server"}}));
  // The version in the lock could change without the files; the new text shows that the installed
  // skill did too.
  EXPECT_NE(ReadFile(home() / ".claude" / "skills" / "kit" / "SKILL.md").find("newer"),
            std::string::npos);
}

// The group's policy ^1.2.0 lets the daemon's resource go to 1.3.0, never to 2.0.0.
TEST_F(UpdateAllRegistryTest, AResourceTheDaemonInstalledMovesOnlyAsFarAsItsGroupsPolicy) {
  PublishSkill("daily", "1.2.0");
  ASSERT_EQ(RunU({"add", "daily", "-a", "claude-code"}).ExitCode, 0);
  // The resource was added by hand; these files are what make it count as the daemon's, so they
  // must be in place before the commands below.
  InstalledForAGroup("daily", "^1.2.0");
  PublishSkill("daily", "1.3.0");
  PublishSkill("daily", "2.0.0");

  auto r = RunU({"outdated", "--json"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  // ^1.2.0 admits versions from 1.2.0 up to but not including 2.0.0. So latest is 2.0.0 while
  // target is 1.3.0, and outdated is true because 1.2.0 is below the target.
  EXPECT_EQ(json::parse(r.Out)["resources"], (json{{{"name", "daily"},
                                                    {"type", "skill"},
                                                    {"source", "server"},
                                                    {"installed", "1.2.0"},
                                                    {"latest", "2.0.0"},
                                                    {"policy", "^1.2.0"},
                                                    {"target", "1.3.0"},
                                                    {"outdated", true}}}));
  r = RunU({"outdated"});
  EXPECT_NE(r.Out.find("2.0.0（组策略 ^1.2.0 只允许到 1.3.0）"), std::string::npos) << r.Out;

  // The second run starts from 1.3.0 and must stay there. A policy applied just to the first step
  // would let it go on to 2.0.0.
  for (int run = 0; run < 2; ++run) {
    r = RunU({"updateall", "--json"});
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_EQ(json::parse(r.Out)["updated"][0]["version"], "1.3.0") << r.Out;
    EXPECT_EQ(UserLockJson()["resources"]["daily"]["version"], "1.3.0");
  }
  // At the policy's limit the dry run says that the resource is up to date within the policy, and
  // still names the newer version on the server.
  r = RunU({"updateall", "--dry-run"});
  EXPECT_NE(r.Out.find("  daily: 1.3.0 已是组策略 ^1.2.0 允许的最新版本（服务器最新 2.0.0）"),
            std::string::npos)
      << r.Out;
}

// Each source as far as it can be asked about without a download.
TEST_F(UpdateAllRegistryTest, OutdatedComparesEverySourceWithoutDownloading) {
  PublishSkill("kit", "1.0.0");
  ASSERT_EQ(RunU({"add", "kit", "-a", "claude-code"}).ExitCode, 0);
  PublishSkill("kit", "1.1.0");
  const std::string first = git_.CreateRemote(
      "tool", {{".claude-plugin/plugin.json", ManifestJson("tool", "1.0.0")},
               {"skills/tool/SKILL.md", "---\nname: tool\ndescription: d\n---\n"}});
  (void)first;
  ASSERT_EQ(RunU({"add", "https://git.example.test/tool.git", "-a", "claude-code"}).ExitCode, 0);
  // Read before the next commit, so this is the commit that the lock records.
  const std::string locked = git_.Head("tool");
  // The commit adds a file and leaves the manifest at 1.0.0, so the commit is the one thing that
  // shows the tool to be outdated.
  const std::string moved = git_.Commit("tool", {{"NEWS", "more"}}, "more");
  fs::path mine = home() / "src" / "mine";
  testsupport::SkillFolder(mine, "mine");
  ASSERT_EQ(RunU({"add", mine.string(), "-a", "claude-code"}).ExitCode, 0);
  // Cleared so that its absence at the end shows that `outdated` fetched no package.
  fs::remove_all(home() / ".hivekit" / "skillcache");

  auto r = RunU({"outdated", "--json"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  json resources = json::parse(r.Out)["resources"];
  ASSERT_EQ(resources.size(), 3u) << r.Out;
  // The items come sorted by name: kit, mine, tool. For a registry resource with no group policy,
  // target equals latest and there is no policy key.
  EXPECT_EQ(resources[0], (json{{"name", "kit"},
                                {"type", "skill"},
                                {"source", "server"},
                                {"installed", "1.0.0"},
                                {"latest", "1.1.0"},
                                {"target", "1.1.0"},
                                {"outdated", true}}));
  // A local folder has no newer version to ask for: latest is null, target is absent, and it does
  // not count as outdated.
  EXPECT_EQ(resources[1], (json{{"name", "mine"},
                                {"type", "skill"},
                                {"source", "local"},
                                {"installed", "1.0.0"},
                                {"latest", nullptr},
                                {"outdated", false}}));
  // For a git source, latest and commit are full commit names; the text form below cuts them to
  // seven digits.
  EXPECT_EQ(resources[2], (json{{"name", "tool"},
                                {"type", "skill"},
                                {"source", "url"},
                                {"installed", "1.0.0"},
                                {"latest", moved},
                                {"commit", locked},
                                {"outdated", true}}));
  EXPECT_FALSE(fs::exists(home() / ".hivekit" / "skillcache"));

  r = RunU({"outdated"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  // The widest cell of the column is the tool's, 1.0.0 @ and seven digits, 14 characters; with a
  // gap of two that makes 16. The heading's three characters take two columns each, so 6 plus 10
  // spaces, and 1.0.0 takes 5 plus 11.
  EXPECT_NE(r.Out.find("  名称  类型   来源    已安装" + std::string(10, ' ') + "最新可用\n" +
                       "  kit   skill  server  1.0.0" + std::string(11, ' ') + "1.1.0\n"),
            std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("1.0.0 @" + locked.substr(0, 7) + "  " + moved.substr(0, 7)),
            std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("不适用（本地目录）"), std::string::npos) << r.Out;
  // The kit and the tool have something newer. The local folder counts among the three resources
  // but not among the two.
  EXPECT_NE(r.Out.find("共 3 个资源；2 个有新版本"), std::string::npos) << r.Out;
}

}  // namespace
}  // namespace hivekit::e2e
