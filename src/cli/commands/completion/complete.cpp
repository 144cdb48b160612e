// `__complete`: what the word under the cursor may become. It runs on every
// press of the completion key, so it reads no more than it must: the command
// table, the agent table and, for a resource name, the names of one lock file.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

#include "agent/agent.hpp"
#include "base/printable.hpp"
#include "base/strings.hpp"
#include "cli/commands/completion/completion.hpp"
#include "lock/lock.hpp"
#include "model/model.hpp"

namespace hivekit::cli {

namespace {

// One option as a help page shows it, e.g. "  -a, --agent <a>     指定目标 Agent".
struct Option {
  std::string Name;
  bool TakesValue = false;
  std::vector<std::string> Choices;  // spelled out by a placeholder like <skill|plugin|mcp>
};

// The options of a help text: every line "  <names> [<placeholder>]  <explanation>"
// whose first character after the indent is "-". Reading them from the help
// text keeps completion in step with what help documents.
std::vector<Option> OptionsOf(std::string_view help) {
  std::vector<Option> options;
  for (const std::string& line : Split(help, '\n')) {
    std::string_view spec = line;
    size_t start = spec.find_first_not_of(' ');
    if (start == std::string_view::npos || spec[start] != '-') continue;
    spec.remove_prefix(start);
    spec = spec.substr(0, spec.find("  "));  // the explanation stands two or more blanks away
    // "-a, --agent <a>": several names share the placeholder written after the last.
    std::vector<std::string> names;
    std::string placeholder;
    for (std::string& part : Split(spec, ',')) {
      std::string_view word = TrimSpace(part);
      size_t blank = word.find(' ');
      names.emplace_back(word.substr(0, blank));
      if (blank != std::string_view::npos) placeholder = TrimSpace(word.substr(blank));
    }
    std::vector<std::string> choices;
    if (placeholder.size() > 2 && placeholder.front() == '<' && placeholder.back() == '>' &&
        Contains(placeholder, "|"))
      choices = Split(std::string_view(placeholder).substr(1, placeholder.size() - 2), '|');
    for (std::string& name : names)
      if (name.starts_with('-'))
        options.push_back({std::move(name), !placeholder.empty(), choices});
  }
  return options;
}

const Option* FindOption(const std::vector<Option>& options, std::string_view name) {
  for (const Option& o : options)
    if (o.Name == name) return &o;
  return nullptr;
}

bool IsAgentOption(std::string_view name) { return name == "-a" || name == "--agent"; }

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

// The values an option takes, as the handlers and ParseGlobal read them.
std::vector<std::string> OptionValues(const Option& option, std::string_view typed) {
  if (IsAgentOption(option.Name)) return AgentValues(typed);
  if (option.Name == "--scope") return {model::kScopeUser, model::kScopeProject};
  return option.Choices;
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
  std::optional<Option> Pending;  // an option still waiting for its value
};

Position Locate(const Command& root, const std::vector<std::string>& before,
                const std::vector<Option>& globals) {
  Position at;
  at.Node = &root;
  std::vector<Option> locals;
  bool first_positional = true;
  for (const std::string& word : before) {
    if (at.Pending) {
      if (at.Pending->Name == "--scope") at.Scope = word;
      at.Pending.reset();
      continue;
    }
    if (const Option* global = FindOption(globals, word); global && global->TakesValue) {
      at.Pending = *global;
      continue;
    }
    if (word.starts_with("--scope=")) {
      at.Scope = word.substr(8);
      continue;
    }
    if (FindOption(globals, word) || word.starts_with("--agent=") || word == "--version" ||
        word == "-V" || word == "--help" || word == "-h" || word == "--binary-identity-json")
      continue;
    // A positional word, as ParseGlobal leaves it.
    if (at.AtLeaf) {
      if (const Option* local = FindOption(locals, word)) {
        if (local->TakesValue) at.Pending = *local;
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
    if (child->Run) {
      at.AtLeaf = true;
      locals = OptionsOf(child->LocalFlags);
    }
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
  const std::vector<Option> globals = OptionsOf(GlobalOptionsHelp());
  const Position at = Locate(root, {words.begin(), words.end() - 1}, globals);

  std::vector<std::string> out;
  if (at.Pending) {
    out = OptionValues(*at.Pending, typed);
  } else if (typed.starts_with("--agent=") || typed.starts_with("--scope=")) {
    const std::string_view written = typed;
    const Option* known = FindOption(globals, written.substr(0, 7));
    if (known != nullptr)
      for (const std::string& value : OptionValues(*known, written.substr(8)))
        out.push_back(std::string(written.substr(0, 8)).append(value));
  } else if (typed.starts_with('-')) {
    // The command's own options before the global ones, each name once.
    std::vector<Option> offered =
        at.AtLeaf ? OptionsOf(at.Node->LocalFlags) : std::vector<Option>{};
    offered.insert(offered.end(), globals.begin(), globals.end());
    std::set<std::string_view> seen;
    for (const Option& o : offered)
      if (seen.insert(o.Name).second) out.push_back(o.Name);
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
