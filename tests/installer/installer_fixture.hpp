// A sandbox for installer tests: a temporary home, a temporary project folder
// that is the working directory, and a folder for resources outside both.
#pragma once

#include <filesystem>

#include "agent/agent.hpp"
#include "support/home_sandbox.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::installer::testing {

namespace fs = std::filesystem;

class InstallerSandbox {
 public:
  InstallerSandbox() : old_cwd_(fs::current_path()) { fs::current_path(project_.path()); }
  ~InstallerSandbox() {
    std::error_code ec;
    fs::current_path(old_cwd_, ec);
  }
  InstallerSandbox(const InstallerSandbox&) = delete;
  InstallerSandbox& operator=(const InstallerSandbox&) = delete;

  const fs::path& home() const { return home_.path(); }
  const fs::path& project() const { return project_.path(); }
  // Where test resources are built: neither below home nor below the project.
  const fs::path& sources() const { return sources_.path(); }

  static const agent::AgentAdapter& Adapter(std::string_view name) {
    return **agent::GetAdapter(name);
  }

 private:
  testsupport::HomeSandbox home_;
  testsupport::ScratchDir project_;
  testsupport::ScratchDir sources_;
  fs::path old_cwd_;
};

// An installation record with the fields an installer fills.
inline model::AgentInstallation Installation(std::string agent, std::string mode, std::string scope,
                                             std::string requested = "") {
  model::AgentInstallation a;
  a.Agent = std::move(agent);
  a.Mode = std::move(mode);
  a.Scope = std::move(scope);
  a.RequestedScope = std::move(requested);
  return a;
}

inline bool IsLink(const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }

}  // namespace hivekit::installer::testing
