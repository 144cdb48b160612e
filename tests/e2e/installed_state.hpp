// Installed state made by hand for the end-to-end tests of remove, disable,
// enable and list: lock files written directly, agent folders holding what an
// install leaves there, and a project folder that is the working directory.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/e2e.hpp"
#include "support/agent_home.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::e2e {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using testsupport::ReadFile;
using testsupport::WriteFile;

inline bool Present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// One installation record of a lock entry.
inline ojson Installation(std::string_view agent, std::string_view mode = "symlink",
                          std::string_view scope = "user", bool disabled = false) {
  ojson inst{{"agent", agent}, {"mode", mode}, {"scope", scope}};
  if (disabled) inst["disabled"] = true;
  return inst;
}

// A lock entry of `type` from `source` with the given installations.
inline ojson LockEntry(std::string_view type, std::vector<ojson> installations,
                       ojson source = ojson{{"type", "local"}, {"url", "/nowhere"}},
                       std::string_view version = "1.0.0") {
  ojson entry{{"type", type},
              {"version", version},
              {"source", std::move(source)},
              {"integrity", "sha256-0123456789abcdef"},
              {"installations", std::move(installations)},
              {"installedAt", "2025-03-04T05:06:07.089Z"},
              {"updatedAt", "2025-03-04T05:06:07.089Z"}};
  return entry;
}

// The lock file {"version": 2, "resources": ...} with the members in the order given.
inline std::string LockText(const std::vector<std::pair<std::string, ojson>>& resources) {
  ojson res = ojson::object();
  for (const auto& [name, entry] : resources) res[name] = entry;
  return ojson{{"version", 2}, {"resources", std::move(res)}}.dump(2) + "\n";
}

// A sandbox home with Claude Code, Cursor and Codex present (their own settings
// included) and a project folder, home/work/app, as the working directory.
class InstalledTest : public HivekitTest {
 protected:
  void SetUp() override {
    HivekitTest::SetUp();
    project_ = home() / "work" / "app";
    fs::create_directories(project_);
    old_cwd_ = fs::current_path();
    fs::current_path(project_);
    WriteFile(home() / ".claude" / "settings.json", testsupport::kClaudeSettingsJson);
    WriteFile(home() / ".claude.json", testsupport::kClaudeUserJson);
    WriteFile(home() / ".codex" / "config.toml", testsupport::kCodexConfigToml);
    fs::create_directories(home() / ".cursor");
  }
  void TearDown() override {
    std::error_code ec;
    fs::current_path(old_cwd_, ec);
    HivekitTest::TearDown();
  }

  const fs::path& project() const { return project_; }
  fs::path UserLock() const { return home() / ".hivekit" / "lock.json"; }
  fs::path ProjectLock() const { return project_ / "hivekit-lock.json"; }
  fs::path StashFile(std::string_view name) const {
    return home() / ".hivekit" / "disabled" / (std::string(name) + ".json");
  }

  // A skill pack folder under home/src with sub-skills `subs`, each with a SKILL.md.
  fs::path MakePack(std::string_view name, const std::vector<std::string>& subs) {
    fs::path root = home() / "src" / name;
    WriteFile(root / ".claude-plugin" / "plugin.json",
              testsupport::ManifestJson(name, "1.0.0", R"("skills": "./skills/")"));
    for (const std::string& sub : subs)
      WriteFile(root / "skills" / sub / "SKILL.md",
                "---\nname: " + sub + "\ndescription: " + sub + " skill\n---\n# " + sub + "\n");
    return root;
  }

  // What an install by link leaves in an agent's skills folder.
  static void LinkSkill(const fs::path& skills_dir, const fs::path& source) {
    fs::create_directories(skills_dir);
    fs::create_directory_symlink(source, skills_dir / source.filename());
  }

  nlohmann::json ReadJson(const fs::path& p) { return nlohmann::json::parse(ReadFile(p)); }

 private:
  fs::path project_;
  fs::path old_cwd_;
};

}  // namespace hivekit::e2e
