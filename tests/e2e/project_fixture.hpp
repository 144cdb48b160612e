// An end-to-end test that works from a project folder below the sandbox home,
// with resources to add in a sources folder beside it.
#pragma once

#include <filesystem>

#include "e2e/e2e.hpp"
#include "support/agent_home.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::e2e {

class ProjectTest : public HivekitTest {
 protected:
  void SetUp() override {
    HivekitTest::SetUp();
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::create_directories(project());
    std::filesystem::current_path(project());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::current_path(old_cwd_, ec);
    HivekitTest::TearDown();
  }

  std::filesystem::path project() const { return home() / "work" / "app"; }
  std::filesystem::path sources() const { return home() / "sources"; }
  std::filesystem::path user_lock() const { return home() / ".hivekit" / "lock.json"; }

  // Claude Code and Codex as they look after some use.
  void AgentFolders() {
    testsupport::WriteFile(home() / ".claude" / "settings.json", testsupport::kClaudeSettingsJson);
    testsupport::WriteFile(home() / ".claude.json", testsupport::kClaudeUserJson);
    testsupport::WriteFile(home() / ".codex" / "config.toml", testsupport::kCodexConfigToml);
  }

 private:
  std::filesystem::path old_cwd_;
};

}  // namespace hivekit::e2e
