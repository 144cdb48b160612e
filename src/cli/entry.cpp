/*
 * Splits each start-up decision into rules that work on supplied values and wrappers that read the
 * process environment. ShouldRunGUI hands IsRunningInsideAppBundle to DecideGUI as a function, so
 * the executable path is looked up only when the arguments and HIVEKIT_FORCE_CLI leave the
 * question open.
 */
#include "cli/entry.hpp"

#include <cstdlib>

#include "base/strings.hpp"
#include "platform/process.hpp"
#include "platform/self.hpp"

namespace hivekit::cli {

std::string ResolvedArtifactIdentity(std::string_view build_artifact) {
  return std::string(build_artifact);
}

bool IsProductionEnv(std::string_view server_env) {
  std::string env = ToLowerAscii(TrimSpace(server_env));
  return env == "prod" || env == "production";
}

void ApplyServerEnv(std::string_view server_env) {
  // An empty or misspelled environment also selects the test server. For production, a
  // MAV_CLI_TEST already in the environment is left as it is.
  if (!IsProductionEnv(server_env)) platform::SetEnv("MAV_CLI_TEST", "1");
}

bool ForceCLIFromEnv() {
  std::string v = ToLowerAscii(TrimSpace(Getenv("HIVEKIT_FORCE_CLI")));
  return !(v.empty() || v == "0" || v == "false" || v == "no");
}

bool IsRunningInsideAppBundle() {
  auto path = platform::ExecutablePath();
  return path && internal::PathInsideAppBundle(path->string());
}

bool ShouldRunGUI(const std::vector<std::string>& args) {
  return internal::DecideGUI(args, ForceCLIFromEnv(), IsRunningInsideAppBundle);
}

namespace internal {

bool DecideGUI(const std::vector<std::string>& args, bool force_cli,
               const std::function<bool()>& inside_bundle) {
  // Must stay ahead of the force_cli test: an explicit "app" wins even over HIVEKIT_FORCE_CLI.
  if (!args.empty() && args[0] == "app") return true;
  if (force_cli) return false;
  // A word without a leading dash means command-line use, even an option's value: {"--scope",
  // "project"} gives false, while {"--json"} goes on to the bundle check.
  for (const std::string& a : args)
    if (!a.starts_with('-')) return false;
  return inside_bundle();
}

bool PathInsideAppBundle(std::string_view executable_path) {
  return Contains(executable_path, ".app/Contents/MacOS/");
}

}  // namespace internal

}  // namespace hivekit::cli
