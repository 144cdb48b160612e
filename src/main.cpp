// The process entry: build identity, server choice, the two special argument
// lists, the self-update check, then exactly one command.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "build_settings.hpp"
#include "cli/cli.hpp"
#include "cli/commands/completion/completion.hpp"
#include "cli/entry.hpp"
#include "identity.hpp"
#include "selfupdate/selfupdate.hpp"

int main(int argc, char** argv) {
  using namespace hivekit;
  const std::vector<std::string> all(argv, argv + argc);
  // Shell completion runs on every key press: before the update check and
  // anything else that costs time or could write to the terminal.
  if (all.size() >= 2 && all[1] == cli::kCompleteCommand) {
    // Its output is flushed and nothing else is open: leaving at once spares
    // the destructors of the program's tables, and the pages they would touch.
    std::_Exit(cli::RunComplete({all.begin() + 2, all.end()}));
  }
  const std::string artifact = cli::ResolvedArtifactIdentity(build::Artifact());
  cli::ApplyServerEnv(build::kServerEnv);

  // How a self-update starts its background half; nothing else runs then.
  if (all.size() == 3 && all[1] == "__selfupdate-apply") {
    try {
      selfupdate::RunBackgroundUpdate(all[2]);
    } catch (...) {
    }
    return 0;
  }

  const std::vector<std::string> args(all.begin() + (all.empty() ? 0 : 1), all.end());
  if (cli::ShouldRunGUI(args)) {
    std::fwrite(cli::kNoGUIMessage.data(), 1, cli::kNoGUIMessage.size(), stderr);
    return 1;
  }

  // The update check must never stand between the user and the command.
  try {
    (void)selfupdate::MaybeCheckVersion(build::Version(), all);
  } catch (...) {
  }

  return cli::Execute(build::Version(), build::BuildNumber(), artifact, args);
}
