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

// Each test seeds a lock file, through `add` or by writing it directly, changes the sources behind
// it, runs `updateall`, and then compares the output, the lock file and the agents' folders. RunU
// supplies the environment for these runs, PackFiles and LocalSource build the sources, and Entry
// reads the recorded result back.
class UpdateAllTest : public InstalledTest {
 protected:
  // Every run: the index repository is a folder that does not exist (so the
  // forced refresh fails quietly instead of reaching out), and git URLs below
  // https://git.example.test/ read the sandbox's bare repositories.
  testing::ProcessResult RunU(const std::vector<std::string>& args) {
    return Run(args,
               {"HIVEKIT_INDEX_REPO_URL=file://" + (home() / "no-index.git").string(),
                "GIT_CONFIG_NOSYSTEM=1", "GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_COUNT=1",
                "GIT_CONFIG_KEY_0=url.file://" + (git_.Root() / "remotes").string() + "/.insteadOf",
                "GIT_CONFIG_VALUE_0=https://git.example.test/"});
  }

  // Files of a skill pack `name` at `version` with the sub-skills `subs`.
  static testsupport::Files PackFiles(const std::string& name, const std::string& version,
                                      const std::vector<std::string>& subs) {
    // Paths are relative to the pack's root. Subs {"alpha", "beta"} give three files: the manifest
    // and one SKILL.md per sub-skill, each naming its own folder.
    testsupport::Files files{{".claude-plugin/plugin.json", ManifestJson(name, version)}};
    for (const std::string& sub : subs)
      files["skills/" + sub + "/SKILL.md"] = "---\nname: " + sub + "\ndescription: d\n---\n";
    return files;
  }
  // A local resource folder under home/src written from `files`.
  fs::path LocalSource(const std::string& name, const testsupport::Files& files) {
    // The returned folder is the live source: a test publishes a new version by writing into it
    // after `add`.
    fs::path dir = home() / "src" / name;
    testsupport::WriteFiles(dir, files);
    return dir;
  }

  // Reads the file again on each call, so a value taken before a run can be compared with one
  // taken after it.
  json Entry(const fs::path& lock, const std::string& name) {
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
  // This is the 1.0.0 commit, taken before 2.0.0 is committed below. An update that honoured it
  // would fetch 1.0.0 again, with beta still in it.
  lock["resources"]["tool"]["source"]["ref"] = git_.Head("tool");
  WriteFile(UserLock(), lock.dump(2));
  const std::string old_integrity = Entry(UserLock(), "tool")["integrity"];

  // The file map for 2.0.0 merely leaves beta out, so its folder is removed from the work tree
  // explicitly before the commit.
  git_.Git(git_.Root() / "work" / "tool", {"rm", "-q", "-r", "skills/beta"});
  git_.Commit("tool", PackFiles("tool", "2.0.0", {"alpha"}), "2.0.0 without beta");
  // Only the manifest changes; the new version number has to come from there, as SKILL.md stays
  // the same.
  testsupport::WriteFile(kit / ".claude-plugin/plugin.json", ManifestJson("kit", "1.1.0"));

  auto r = RunU({"updateall", "--json"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  // One item per resource and agent: tool on two agents and kit on one make three. Arrays compare
  // in order, so kit must come before tool although tool was added first.
  EXPECT_EQ(
      json::parse(r.Out),
      (json{{"updated",
             {{{"name", "kit"}, {"version", "1.1.0"}, {"agent", "claude-code"}, {"scope", "user"}},
              {{"name", "tool"}, {"version", "2.0.0"}, {"agent", "claude-code"}, {"scope", "user"}},
              {{"name", "tool"}, {"version", "2.0.0"}, {"agent", "cursor"}, {"scope", "user"}}}},
            {"failed", json::array()}}));

  json tool = Entry(UserLock(), "tool");
  EXPECT_EQ(tool["version"], "2.0.0");
  // In nlohmann::json these braces build the one-element array ["alpha"], not a string.
  EXPECT_EQ(tool["subSkills"], json{"alpha"});
  EXPECT_NE(tool["integrity"], old_integrity);
  EXPECT_FALSE(tool["source"].contains("ref")) << tool["source"];
  EXPECT_EQ(Entry(UserLock(), "kit")["version"], "1.1.0");
  // A sub-skill that the new version dropped has to leave every agent it was installed to, not
  // just the lock entry.
  for (const char* agent_dir : {".claude", ".cursor"}) {
    EXPECT_TRUE(fs::exists(home() / agent_dir / "skills" / "alpha" / "SKILL.md")) << agent_dir;
    EXPECT_FALSE(Present(home() / agent_dir / "skills" / "beta")) << agent_dir;
  }
}

TEST_F(UpdateAllTest, FailuresDisabledEntriesAndDisabledInstallations) {
  fs::path kit = LocalSource("kit", PackFiles("kit", "2.0.0", {"kit"}));
  fs::path solo = LocalSource("solo", PackFiles("solo", "3.0.0", {"solo"}));
  ojson kit_src{{"type", "local"}, {"url", kit.string()}};
  ojson kit_entry =
      LockEntry("skill", {Installation("claude-code"), Installation("cursor")}, kit_src);
  // Disables the whole entry, whereas solo below is disabled for cursor alone. The two cases print
  // different messages.
  kit_entry["disabled"] = true;
  // Only the lock file is written and no links are made. A link found after the run was therefore
  // created by the update, and a missing one was never rebuilt.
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
  EXPECT_NE(r.Out.find("已刷新元数据（停用中，未重建链）: kit@2.0.0"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("跳过重建链(该 agent 已停用): solo -> cursor"), std::string::npos) << r.Out;
  // Resources are lock entries, but successes and failures are counted in smaller items. The
  // folder of gone does not exist, so both its installations fail, which makes 2; the 3 successes
  // come from kit and solo.
  EXPECT_NE(r.Out.find("共处理 3 个资源；成功 3 项，失败 2 项"), std::string::npos) << r.Out;
  EXPECT_NE(r.Err.find("2 项更新失败"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("gone@claude-code: "), std::string::npos) << r.Err;

  // The lock file is written even though some items failed.
  json kit_now = Entry(UserLock(), "kit");
  EXPECT_EQ(kit_now["version"], "2.0.0");
  EXPECT_NE(kit_now["integrity"], "sha256-0123456789abcdef");
  EXPECT_EQ(kit_now["disabled"], true);
  EXPECT_FALSE(Present(home() / ".claude" / "skills" / "kit"));
  EXPECT_TRUE(Present(home() / ".claude" / "skills" / "solo"));
  EXPECT_FALSE(Present(home() / ".cursor" / "skills" / "solo"));
  json solo_now = Entry(UserLock(), "solo");
  // An absent "disabled" key counts as enabled. The update must neither enable cursor again nor
  // disable claude-code.
  for (const json& inst : solo_now["installations"])
    EXPECT_EQ(inst.value("disabled", false), inst["agent"] == "cursor") << inst;

  // With gone as the only entry no item can succeed, and the JSON output becomes an error document
  // instead of the updated and failed lists.
  WriteFile(UserLock(),
            LockText({{"gone", LockEntry("skill", {Installation("claude-code")},
                                         ojson{{"type", "local"}, {"url", "/nowhere"}})}}));
  r = RunU({"updateall", "--json"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(json::parse(r.Out)["error"]["message"], "所有资源更新均失败") << r.Out;
}

TEST_F(UpdateAllTest, TheProjectLockFileUnlessTheUserScopeIsWritten) {
  fs::path p = LocalSource("p", PackFiles("p", "1.0.0", {"p"}));
  fs::path u = LocalSource("u", PackFiles("u", "1.0.0", {"u"}));
  ASSERT_EQ(RunU({"add", p.string(), "-a", "claude-code", "--scope", "project"}).ExitCode, 0);
  ASSERT_EQ(RunU({"add", u.string(), "-a", "claude-code"}).ExitCode, 0);
  // Both sources move to 1.1.0 before either update, so an entry still at 1.0.0 means its lock
  // file was not the one processed.
  testsupport::WriteFile(p / ".claude-plugin/plugin.json", ManifestJson("p", "1.1.0"));
  testsupport::WriteFile(u / ".claude-plugin/plugin.json", ManifestJson("u", "1.1.0"));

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
  // Locks a sibling file, not the lock file itself: lock.json is guarded by lock.json.lock.
  explicit HeldScopeLock(const fs::path& lock_file) {
    // The lock belongs to the open file description, so a child that inherited this descriptor
    // could keep it alive; O_CLOEXEC prevents that.
    fd_ = ::open((lock_file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Zeroing matters: start and length 0 cover the whole file, and open file description locks
    // require l_pid to be 0.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // This call does not wait, so a lock already held elsewhere shows up as a failure. A failed
    // open ends here too, as fcntl rejects descriptor -1. ASSERT_EQ cannot be used in a
    // constructor.
    EXPECT_EQ(::fcntl(fd_, F_OFD_SETLK, &fl), 0);
  }
  // Closing the only descriptor releases the lock.
  ~HeldScopeLock() { ::close(fd_); }
  // A copy would close the same descriptor a second time and could drop the lock early.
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
    std::vector<std::string> env{"HOME=" + home().string(), "NO_COLOR=", "HIVEKIT_NO_UPDATE=1",
                                 "PATH=/usr/local/bin:/usr/bin:/bin",
                                 "HIVEKIT_INDEX_REPO_URL=file:///nonexistent/index.git"};
    // Passes the sanitizer settings of the test run on to the program under test.
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
    // Started directly rather than through RunU to set a limit of three seconds, since the program
    // is expected to wait on the lock for longer than that.
    auto r = testing::RunProcess(std::getenv("HIVEKIT_BINARY"), {"updateall", "-a", "claude-code"},
                                 env, std::chrono::seconds(3));
    // 137 is the usual code for a process ended by signal 9: it was still waiting when the time
    // ran out. A run that ignored the lock would have finished with its own exit code.
    EXPECT_EQ(r.ExitCode, 128 + 9) << r.Out << r.Err;
    EXPECT_EQ(Entry(ProjectLock(), "p")["version"], "1.0.0");
  }
  // The block above has ended and released the lock, so the same command now gets through.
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
  EXPECT_FALSE(Present(home() / ".hivekit" / "lock.json.lock"));

  // The locked entry is a skill for cursor. The second case misses it by agent; the third matches
  // cursor but filters it out by type. That case also shows the agents listed as claude-code,
  // cursor although they were given the other way round.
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
    // Each case starts without the lock file of the one before; the first depends on there being
    // none.
    fs::remove_all(home() / ".hivekit", ec);
    if (c.with_lock)
      WriteFile(UserLock(), LockText({{"kit", LockEntry("skill", {Installation("cursor")})}}));
    r = RunU(c.args);
    EXPECT_EQ(r.ExitCode, c.exit_code) << c.text << "\n" << r.Out << r.Err;
    // Finding nothing to update is a success and reported on stdout, while a missing lock file is
    // an error on stderr.
    EXPECT_NE((c.exit_code == 0 ? r.Out : r.Err).find(c.text), std::string::npos) << r.Out << r.Err;
  }
  // Uses the lock file left by the last case. With no match the JSON output is a bare empty array,
  // not an object with updated and failed lists.
  r = RunU({"updateall", "-a", "claude-code", "--json"});
  EXPECT_EQ(r.Out, "[]\n");
}

// A registry resource is fetched again at the version its lock entry records,
// even when the registry has a newer one.
class UpdateAllRegistryTest : public RegistryTest {};

TEST_F(UpdateAllRegistryTest, ARegistryResourceKeepsTheLockedVersion) {
  fs::create_directories(home() / ".claude");
  fs::path src = home() / "src" / "kit";
  testsupport::SkillFolder(src, "kit", "1.0.0");
  Publish(src);
  Login();
  const std::vector<std::string> env{"HIVEKIT_INDEX_REPO_URL=file://" +
                                     (home() / "no-index.git").string()};
  auto r = RunR({"add", "kit", "-a", "claude-code"}, env);
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;

  WriteFile(src / ".claude-plugin/plugin.json", ManifestJson("kit", "1.1.0"));
  WriteFile(src / "skills/kit/SKILL.md", "---\nname: kit\ndescription: newer\n---\n");
  Publish(src);
  // Without this folder the update cannot reuse a copy of 1.0.0 kept there by `add`.
  fs::remove_all(home() / ".hivekit" / "skillcache");

  r = RunR({"updateall", "--json"}, env);
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  // The outer braces make an array holding one object.
  EXPECT_EQ(
      json::parse(r.Out)["updated"],
      (json{{{"name", "kit"}, {"version", "1.0.0"}, {"agent", "claude-code"}, {"scope", "user"}}}));
  json lock = json::parse(ReadFile(home() / ".hivekit" / "lock.json"));
  EXPECT_EQ(lock["resources"]["kit"]["version"], "1.0.0");
  // The whole object is compared, so the source may carry nothing but its type; the version stands
  // in the entry itself.
  EXPECT_EQ(lock["resources"]["kit"]["source"], (json{{"type", "server"}}));
  // Only the 1.1.0 text contains "newer", which catches new content installed under the old
  // version number.
  std::string installed = ReadFile(home() / ".claude" / "skills" / "kit" / "SKILL.md");
  EXPECT_EQ(installed.find("newer"), std::string::npos) << installed;
}

}  // namespace
}  // namespace hivekit::e2e
