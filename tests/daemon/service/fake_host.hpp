// A system for the service operations: a sandbox home and root, a systemctl
// and an elevation tool that only record what they were asked, and a daemon
// whose running state the test sets.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "daemon/service/service.hpp"
#include "platform/spawn.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::daemon::service::testing {

namespace fs = std::filesystem;

class FakeHost final : public Host {
 public:
  FakeHost() {
    home = scratch_.path() / "home" / "alice";
    root = scratch_.path() / "root";
    exe = scratch_.path() / "bin" / "hivekit";
    fs::create_directories(home);
    fs::create_directories(root);
    testsupport::WriteFile(exe, "#!/bin/sh\necho new\n");
  }

  Result<fs::path> HomeDir() override { return home; }
  Result<fs::path> Executable() override { return exe; }
  platform::Uid UserId() override { return uid; }
  bool Elevated() override { return elevated; }
  std::string Getenv(const char* name) override {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  }
  fs::path Root() override { return root; }
  Result<platform::ProcessResult> Systemctl(const Context&,
                                            const std::vector<std::string>& args) override {
    systemctl.push_back(args);
    if (systemctl_missing) return std::unexpected(platform::MissingProgramError("systemctl"));
    platform::ProcessResult r;
    r.ExitCode = 0;
    if (systemctl_reply) r = systemctl_reply(args);
    return r;
  }
  bool HasProgram(const std::string& name) override { return programs.contains(name); }
  Result<int> RunOnTerminal(const std::vector<std::string>& argv) override {
    terminal.push_back(argv);
    if (on_terminal) on_terminal();
    return terminal_exit;
  }
  Status SpawnDetached(const fs::path& path, const std::vector<std::string>& args) override {
    spawned.push_back({path.string(), args});
    running = true;
    return {};
  }
  Result<fs::path> ProcessImage(long pid) override {
    auto it = images.find(pid);
    if (it == images.end()) return Fail("no such process");
    return it->second;
  }
  bool DaemonRunning() override { return running; }
  Result<ipc::IPCResponse> SendIPC(const Context&, std::string_view command) override {
    ipc.emplace_back(command);
    ipc::IPCResponse reply;
    reply.ProtocolVersion = 1;
    reply.OK = !refuse_shutdown;
    if (refuse_shutdown) reply.Error = ipc::kServiceShutdownRefused;
    if (command == ipc::kCmdShutdown && !refuse_shutdown && !ignore_shutdown) running = false;
    return reply;
  }

  fs::path home, root, exe;
  platform::Uid uid = 1000;
  bool elevated = false;
  std::map<std::string, std::string> env;
  std::function<platform::ProcessResult(const std::vector<std::string>&)> systemctl_reply;
  std::vector<std::vector<std::string>> systemctl;
  bool systemctl_missing = false;
  std::set<std::string> programs{"pkexec", "sudo"};
  std::vector<std::vector<std::string>> terminal;
  int terminal_exit = 0;
  std::function<void()> on_terminal;
  std::vector<std::pair<std::string, std::vector<std::string>>> spawned;
  std::map<long, fs::path> images;
  bool running = false;
  bool refuse_shutdown = false;
  bool ignore_shutdown = false;
  std::vector<std::string> ipc;

 private:
  testsupport::ScratchDir scratch_;
};

// Waits short enough for a test that waits them out.
inline Waits ShortWaits() {
  Waits w;
  w.SwitchLimit = w.StopLimit = std::chrono::milliseconds(200);
  w.SwitchPoll = w.StopPoll = std::chrono::milliseconds(10);
  return w;
}

}  // namespace hivekit::daemon::service::testing
