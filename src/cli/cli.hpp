// cli: the command-line front end - the command table, the global options,
// help and version output, dispatch to exactly one handler, the automatic
// re-login after an authentication failure, and the exit code. The handlers
// live under commands/, one file or folder per command (see commands.hpp);
// what they share with the daemon is the workflow package.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cli/options.hpp"
#include "model/result.hpp"

namespace hivekit::cli {

// A command handler: its own arguments (the positional words after its name)
// and the global options in, exactly one result out. Failures are results.
using Handler = std::function<model::CommandResult(
    const Context&, const std::vector<std::string>& args, const model::GlobalOptions&)>;

// One node of the command tree. A name beginning with "__" is hidden from help.
struct Command {
  std::string Name;
  std::string Desc;
  Handler Run;                // leaves only
  std::vector<Command> Subs;  // groups only, in display order
  // The command's own options, declared where its handler reads them; help
  // lists them under "命令选项", completion offers them.
  std::span<const Option> Options;
};

// The global options, which ParseGlobal reads from anywhere on the line, the
// help pages end with and completion offers everywhere.
std::span<const Option> GlobalOptions();

// The build values of this executable; the daemon commands report and compare them.
struct BuildIdentity {
  std::string Version;
  std::string Build;
  std::string Artifact;
};

// A fresh command tree: the root "hivekit" and every command in display order;
// the commands that need the build values are given `build`.
Command Root(const BuildIdentity& build = {});

// Runs one command line (arguments without the program path) and returns the
// process exit code: 0 for success, help, version and identity; 1 otherwise.
int Execute(std::string_view version, std::string_view build, std::string_view artifact,
            const std::vector<std::string>& args);

struct ParsedArgs {
  model::GlobalOptions Options;
  std::vector<std::string> Positional;  // every other argument, in order
};
// Takes the global options from anywhere in the list; the last occurrence wins.
// ScopeGiven is set when any argument is "--scope" or begins with "--scope=".
// Help and version switches are dropped here (Execute reads them from the raw list).
ParsedArgs ParseGlobal(const std::vector<std::string>& args);

struct WalkResult {
  const Command* Node;  // a leaf (it has Run), or the last group matched (maybe the root)
  size_t Consumed;      // positional words used to get there
};
// Follows the words down from `root` by exact name; stops at the first leaf or
// at the first word no child of the current group matches.
WalkResult Walk(const Command& root, const std::vector<std::string>& words);

// The main help: usage, every visible command, the global options, and how
// to go further (a command's help, the version).
void PrintHelp(std::ostream& out, const Command& root);
// One command's help: its visible subcommands and own options, the global options.
void PrintCommandHelp(std::ostream& out, const Command& cmd);

// Whether a failed result of `command` warrants one automatic login and one
// retry: an authentication failure in an interactive run of a command other
// than login and logout.
bool ShouldAutoLogin(const model::CommandResult& result, std::string_view command,
                     const model::GlobalOptions& opts);

namespace internal {
// How a run hears Ctrl-C and SIGTERM while it lives: the first one ends the
// context the handler runs under (downloads, clones and waits stop, and what
// they left half-done is removed on the way out); a second ends the process
// at once.
class Interrupts {
 public:
  virtual ~Interrupts() = default;
  virtual const Context& Run() const = 0;
  // The signal that came (SIGINT, SIGTERM), 0 while none did.
  virtual int Signal() const = 0;
};

// What Execute reaches beyond its arguments; tests substitute each part.
struct Runtime {
  std::ostream& Out;
  std::ostream& Err;
  std::function<Command()> MakeRoot;
  std::function<Status(const Context&, const model::GlobalOptions&)> ReLogin;
  // Starts hearing interrupts for one handler's run; empty: none are heard.
  std::function<std::unique_ptr<Interrupts>()> Listen = {};
};
int Execute(const Runtime& rt, std::string_view version, std::string_view build,
            std::string_view artifact, const std::vector<std::string>& args);
}  // namespace internal

}  // namespace hivekit::cli
