// The decisions the process entry makes before any command runs: the build
// identity, the server environment, and whether a graphical interface was asked
// for. Kept here rather than in main so they can be tested.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hivekit::cli {

// The artifact identity to report: the one fixed at build time. This build
// system records the commit (with "-dirty") itself, so there is no other record.
std::string ResolvedArtifactIdentity(std::string_view build_artifact);

// True for "prod" or "production", case-insensitive, blanks trimmed.
bool IsProductionEnv(std::string_view server_env);
// Unless the build's server environment is production, sets MAV_CLI_TEST=1 for
// this process, so every server and credential choice picks the test server.
void ApplyServerEnv(std::string_view server_env);

// HIVEKIT_FORCE_CLI, trimmed and lower-cased, is anything but "", "0", "false", "no".
bool ForceCLIFromEnv();
// The executable's path contains ".app/Contents/MacOS/".
bool IsRunningInsideAppBundle();
// Whether the arguments (without the program path) ask for the graphical interface.
bool ShouldRunGUI(const std::vector<std::string>& args);

// What the entry writes to standard error when the GUI is asked for.
inline constexpr std::string_view kNoGUIMessage =
    "此二进制未编入 GUI(需 -tags gui 构建);图形界面请通过 hivekit.app 启动。\n";

namespace internal {
// ShouldRunGUI with its two outside facts supplied; `inside_bundle` is asked
// only when the answer depends on it.
bool DecideGUI(const std::vector<std::string>& args, bool force_cli,
               const std::function<bool()>& inside_bundle);
bool PathInsideAppBundle(std::string_view executable_path);
}  // namespace internal

}  // namespace hivekit::cli
