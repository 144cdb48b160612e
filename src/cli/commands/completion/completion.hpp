// Shell completion. `completion <shell>` prints a script for bash, zsh or
// fish; the script hands the words typed so far to the hidden `__complete`,
// which answers from the command table (the same one help prints), the agent
// table and the scope's lock file. The answer is computed here rather than in
// each shell's language so that the three scripts cannot disagree.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"

namespace hivekit::cli {

// The hidden command the scripts call; the entry answers it before anything
// else runs (no update check, no network or archive library).
inline constexpr char kCompleteCommand[] = "__complete";

// The shells `completion` writes a script for.
inline constexpr std::string_view kCompletionShells[] = {"bash", "zsh", "fish"};

// `__complete <word>...`: `words` are the command line's words after the
// program's name, the last one being the word under the cursor (maybe empty).
// Writes the candidates for that word to standard output, one per line, and
// returns the exit code (0). No candidate lets the script fall back to file names.
int RunComplete(const std::vector<std::string>& words);

namespace internal {

// The names of the resources the lock file of `scope` records; empty when the
// scope is not a valid one or the file cannot be read.
using InstalledNames = std::function<std::vector<std::string>(std::string_view scope)>;

// The candidates for the last of `words` (see RunComplete), in display order,
// each beginning with that word.
std::vector<std::string> CompleteWords(const Command& root, const std::vector<std::string>& words,
                                       const InstalledNames& installed);

// InstalledNames from the lock file the commands read for `scope`.
std::vector<std::string> InstalledNamesFromLock(std::string_view scope);

// The script for `shell` (one of kCompletionShells), ending in a line feed.
std::string CompletionScript(std::string_view shell);

}  // namespace internal

}  // namespace hivekit::cli
