// `__complete`: what the word under the cursor may become. It runs on every
// press of the completion key, so it reads no more than it must: the command
// table, the agent table and, for a resource name, the names of one lock file.
#include <algorithm>
#include <cstdio>
#include <set>

#include "agent/agent.hpp"
#include "base/printable.hpp"
#include "base/strings.hpp"
#include "cli/commands/completion/completion.hpp"
#include "lock/lock.hpp"
#include "model/model.hpp"

namespace hivekit::cli {

namespace {

// The options completion offers: those help shows.
std::vector<const Option*> Offered(std::span<const Option> options) {
  std::vector<const Option*> out;
  for (const Option& o : options)
    if (!o.Help.empty()) out.push_back(&o);
  return out;
}

// Agent names for a value that may already list some, comma-separated (add
// takes several): the names not yet listed, each after what was typed before
// the last comma.
std::vector<std::string> AgentValues(std::string_view typed) {
  size_t comma = typed.rfind(',');
  std::string head(comma == std::string_view::npos ? "" : typed.substr(0, comma + 1));
  std::set<std::string> listed;
  for (std::string& name : Split(head, ',')) listed.insert(std::move(name));
  std::vector<std::string> values;
  for (std::string& name : agent::GetAllAgentNames())
    if (!listed.contains(name)) values.push_back(head + name);
  return values;
}

// The values an option takes, as its declaration names them.
std::vector<std::string> OptionValues(const Option& option, std::string_view typed) {
  if (&option == FindOption(GlobalOptions(), "--agent")) return AgentValues(typed);
  return option.ChoiceList();
}

// The option a "--name=value" word gives a value, or null.
const Option* AttachedValueOption(std::span<const Option> options, std::string_view word) {
  size_t equals = word.find('=');
  if (!word.starts_with("--") || equals == std::string_view::npos) return nullptr;
  const Option* o = FindOption(options, word.substr(0, equals));
  return o != nullptr && o->TakesValue() ? o : nullptr;
}

// Where the words before the cursor leave the command line, read the way
// ParseGlobal and Walk read it.
struct Position {
  const Command* Node = nullptr;  // the deepest command named so far
  bool AtLeaf = false;
  bool Lost = false;  // a word named no command: Execute would refuse the line
  bool Help = false;  // "help <words>" asks for help, not a run
  size_t Args = 0;    // words the leaf's handler would be given
  std::string Scope = model::kScopeUser;
  const Option* Pending = nullptr;  // an option still waiting for its value
};

Position Locate(const Command& root, const std::vector<std::string>& before) {
  const std::span<const Option> globals = GlobalOptions();
  const Option* scope = FindOption(globals, "--scope");
  Position at;
  at.Node = &root;
  bool first_positional = true;
  for (const std::string& word : before) {
    if (at.Pending != nullptr) {
      if (at.Pending == scope) at.Scope = word;
      at.Pending = nullptr;
      continue;
    }
    if (const Option* global = FindOption(globals, word)) {
      if (global->TakesValue()) at.Pending = global;
      continue;
    }
    if (const Option* global = AttachedValueOption(globals, word)) {
      if (global == scope) at.Scope = word.substr(word.find('=') + 1);
      continue;
    }
    // A positional word, as ParseGlobal leaves it.
    if (at.AtLeaf) {
      if (const Option* local = FindOption(at.Node->Options, word)) {
        if (local->TakesValue()) at.Pending = local;
      } else if (!word.starts_with('-')) {
        ++at.Args;
      }
      continue;
    }
    if (at.Lost) continue;
    if (first_positional && word == "help") {
      at.Help = true;
      first_positional = false;
      continue;
    }
    first_positional = false;
    const Command* child = nullptr;
    for (const Command& sub : at.Node->Subs)
      if (sub.Name == word) {
        child = &sub;
        break;
      }
    if (child == nullptr) {
      at.Lost = true;
      continue;
    }
    at.Node = child;
    if (child->Run) at.AtLeaf = true;
  }
  return at;
}

// The leaf's first argument, for the commands whose argument names something
// on this machine rather than in the registry or on disk.
std::vector<std::string> FirstArgument(const Command& root, const Position& at,
                                       const internal::InstalledNames& installed) {
  // Only the top-level commands: a group's subcommand may share one of their names.
  const bool top = std::any_of(root.Subs.begin(), root.Subs.end(),
                               [&](const Command& sub) { return &sub == at.Node; });
  if (!top) return {};
  const std::string& name = at.Node->Name;
  if (name == "remove" || name == "disable" || name == "enable" || name == "list")
    return installed(at.Scope);
  if (name == "completion") return {std::begin(kCompletionShells), std::end(kCompletionShells)};
  return {};
}

void KeepPrefixed(std::vector<std::string>& words, std::string_view typed) {
  std::erase_if(words, [&](const std::string& w) { return !w.starts_with(typed); });
}

}  // namespace

namespace internal {

std::vector<std::string> CompleteWords(const Command& root, const std::vector<std::string>& words,
                                       const InstalledNames& installed) {
  if (words.empty()) return {};
  const std::string& typed = words.back();
  const Position at = Locate(root, {words.begin(), words.end() - 1});

  std::vector<std::string> out;
  if (at.Pending != nullptr) {
    out = OptionValues(*at.Pending, typed);
  } else if (typed.starts_with("--agent=") || typed.starts_with("--scope=")) {
    const std::string_view written = typed;
    const std::string_view head = written.substr(0, written.find('=') + 1);
    const Option* known = AttachedValueOption(GlobalOptions(), written);
    for (const std::string& value : OptionValues(*known, written.substr(head.size())))
      out.push_back(std::string(head).append(value));
  } else if (typed.starts_with('-')) {
    // The command's own options before the global ones, each name once.
    std::vector<const Option*> offered =
        at.AtLeaf ? Offered(at.Node->Options) : std::vector<const Option*>{};
    for (const Option* o : Offered(GlobalOptions())) offered.push_back(o);
    std::set<std::string_view> seen;
    for (const Option* o : offered)
      for (std::string_view name : o->Spellings())
        if (seen.insert(name).second) out.emplace_back(name);
  } else if (at.Lost) {
    return {};
  } else if (!at.AtLeaf) {
    for (const Command& sub : at.Node->Subs)
      if (!sub.Name.starts_with("__")) out.push_back(sub.Name);
  } else if (!at.Help && at.Args == 0) {
    out = FirstArgument(root, at, installed);
  }
  KeepPrefixed(out, typed);
  return out;
}

std::vector<std::string> InstalledNamesFromLock(std::string_view scope) {
  if (scope != model::kScopeUser && scope != model::kScopeProject) return {};
  auto path = lock::GetLockPath(scope);
  if (!path) return {};
  auto names = lock::ListLockNames(*path);
  return names ? std::move(*names) : std::vector<std::string>{};
}

}  // namespace internal

int RunComplete(const std::vector<std::string>& words) {
  const Command root = Root();
  // Straight into stdio's buffer: a thousand names gathered in a string first
  // would cost more in fresh heap pages than the writing itself.
  for (const std::string& word :
       internal::CompleteWords(root, words, internal::InstalledNamesFromLock)) {
    // One candidate per line, and nothing a terminal would obey: a name (from
    // a lock file anyone may have written) with a line break or another
    // control character is not offered.
    if (HasControls(word)) continue;
    std::fwrite(word.data(), 1, word.size(), stdout);
    std::fputc('\n', stdout);
  }
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

}  // namespace hivekit::cli
