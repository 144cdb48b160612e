// The real system behind the operations.
#include "base/strings.hpp"
#include "daemon/service/service.hpp"
#include "platform/home.hpp"
#include "platform/procinfo.hpp"
#include "platform/self.hpp"
#include "platform/spawn.hpp"

namespace fs = std::filesystem;

namespace hivekit::daemon::service {

namespace {

// Forwards the Host calls to the platform and ipc layers and keeps no state between them, so a
// single object can serve all callers.
class RealHost final : public Host {
 public:
  Result<fs::path> HomeDir() override { return platform::HomeDir(); }
  Result<fs::path> Executable() override { return platform::ExecutablePath(); }
  platform::Uid UserId() override { return platform::RealUid(); }
  bool Elevated() override { return platform::IsElevated(); }
  std::string Getenv(const char* name) override { return hivekit::Getenv(name); }
  // Manager builds the unit and program paths from this root, so here they point into the live
  // file system.
  fs::path Root() override { return "/"; }
  Result<platform::ProcessResult> Systemctl(const Context& ctx,
                                            const std::vector<std::string>& args) override {
    // The program name goes first and the caller's words follow in order: {"daemon-reload"}
    // becomes {"systemctl", "daemon-reload"}. The exit status is not judged here;
    // Manager::Systemctl turns an unsuccessful one into an error.
    std::vector<std::string> argv{"systemctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return platform::RunProcess(ctx, argv);
  }
  bool HasProgram(const std::string& name) override { return platform::LookPath(name).has_value(); }
  Result<int> RunOnTerminal(const std::vector<std::string>& argv) override {
    return platform::RunOnTerminal(argv);
  }
  Status SpawnDetached(const fs::path& exe, const std::vector<std::string>& args) override {
    return platform::SpawnDetached(exe.string(), args);
  }
  Result<fs::path> ProcessImage(long pid) override { return platform::ProcessImagePath(pid); }
  bool DaemonRunning() override { return ipc::IsRunning(); }
  Result<ipc::IPCResponse> SendIPC(const Context& ctx, std::string_view command) override {
    return ipc::SendIPCContext(ctx, command);
  }
};

}  // namespace

Host& SystemHost() {
  // Built on the first call, which the language makes thread-safe, and kept until the program
  // exits. Callers borrow the reference and must not delete it.
  static RealHost host;
  return host;
}

}  // namespace hivekit::daemon::service
