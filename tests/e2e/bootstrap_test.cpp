// `hivekit __bootstrap` on a fresh machine: the program's own skill, as the
// project publishes it, goes from the registry into every detected agent once,
// and nothing ever fails the command.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/registry_fixture.hpp"
#include "support/git_fixture.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ReadFile;
using testsupport::WriteFile;

class BootstrapTest : public RegistryTest {
 protected:
  testing::ProcessResult RunB(const std::string& index_url, std::vector<std::string> env = {}) {
    env.push_back("HIVEKIT_INDEX_REPO_URL=" + index_url);
    env.push_back("GIT_CONFIG_NOSYSTEM=1");
    return RunR({"__bootstrap"}, env);
  }
  std::string NoIndex() const { return "file://" + (home() / "no-index.git").string(); }
  fs::path Marker() const { return home() / ".hivekit" / ".bootstrapped"; }
  bool Present(const fs::path& p) const {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
  }
};

TEST_F(BootstrapTest, InstallsTheSkillIntoEveryDetectedAgentOnce) {
  Publish(fs::path(HIVEKIT_SOURCE_DIR) / "skills" / "hivekit");
  Login();
  fs::create_directories(home() / ".claude");
  fs::create_directories(home() / ".cursor");

  // The index cannot be cloned: a warning, and the skill still goes in.
  auto r = RunB(NoIndex());
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(r.Out, "bootstrap 完成，已安装 hivekit skill\n");
  EXPECT_NE(r.Err.find("bootstrap: 索引仓库克隆失败，稍后重试: "), std::string::npos) << r.Err;
  for (const char* agent_dir : {".claude", ".cursor"}) {
    std::string skill = ReadFile(home() / agent_dir / "skills" / "hivekit" / "SKILL.md");
    EXPECT_TRUE(skill.starts_with("---\nname: hivekit\ndescription: ")) << agent_dir;
    EXPECT_NE(skill.find("hivekit add"), std::string::npos);
  }
  json entry = json::parse(ReadFile(home() / ".hivekit" / "lock.json"))["resources"]["hivekit"];
  EXPECT_EQ(entry["type"], "skill");
  EXPECT_EQ(entry["source"]["type"], "server");
  EXPECT_EQ(entry["installations"].size(), 2u);
  EXPECT_TRUE(Present(Marker()));

  // Done once: the next run neither clones nor installs.
  r = RunB(NoIndex());
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out, "已完成 bootstrap，跳过\n");
  EXPECT_EQ(r.Err, "");
}

TEST_F(BootstrapTest, SkipsAndFailuresStillExitZeroAndLeaveNoMarker) {
  testsupport::GitSandbox git;
  const std::string index = git.CreateRemote("index", {{"README.md", "index\n"}});

  // CI: nothing cloned, nothing installed.
  auto r = RunB(index, {"CI=true"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out, "CI 环境，跳过 bootstrap\n");
  EXPECT_FALSE(Present(home() / ".hivekit" / "skillcache" / "index"));

  // No agent at all: the index is still cloned, no skill, no marker.
  r = RunB(index);
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "未检测到 Agent，跳过 skill 安装\n");
  EXPECT_TRUE(fs::exists(home() / ".hivekit" / "skillcache" / "index" / "README.md"));
  EXPECT_FALSE(Present(Marker()));

  // An install that fails (here: no login for the registry) is a warning; the
  // next run tries again.
  WriteFile(home() / ".claude" / "skills", "not a folder");
  r = RunB(index);
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "skill 安装失败，稍后重试\n");
  EXPECT_NE(r.Err.find("bootstrap: 安装 hivekit skill 失败，稍后重试: "), std::string::npos)
      << r.Err;
  EXPECT_FALSE(Present(Marker()));
}

}  // namespace
}  // namespace hivekit::e2e
