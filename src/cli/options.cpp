#include "cli/options.hpp"

#include <algorithm>

#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace hivekit::cli {

std::string Option::Placeholder() const {
  if (!Value.empty()) return std::string(Value);
  if (!Choices.empty()) return "<" + std::string(Choices) + ">";
  return {};
}

std::vector<std::string_view> Option::Spellings() const {
  std::vector<std::string_view> out;
  std::string_view rest = Names;
  while (!rest.empty()) {
    size_t comma = rest.find(", ");
    out.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 2);
  }
  return out;
}

std::vector<std::string> Option::ChoiceList() const {
  if (Choices.empty()) return {};
  return Split(Choices, '|');
}

const Option* FindOption(std::span<const Option> options, std::string_view name) {
  for (const Option& o : options)
    for (std::string_view spelling : o.Spellings())
      if (spelling == name) return &o;
  return nullptr;
}

const Option* CommandArgs::Find(std::string_view name) const { return FindOption(options_, name); }

bool CommandArgs::Has(std::string_view name) const {
  const Option* o = Find(name);
  for (const Given& g : given_)
    if (g.Of == o) return true;
  return false;
}

std::optional<std::string> CommandArgs::First(std::string_view name) const {
  std::vector<std::string> all = All(name);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::optional<std::string> CommandArgs::Last(std::string_view name) const {
  std::vector<std::string> all = All(name);
  if (all.empty()) return std::nullopt;
  return all.back();
}

std::vector<std::string> CommandArgs::All(std::string_view name) const {
  const Option* o = Find(name);
  std::vector<std::string> values;
  for (const Given& g : given_)
    if (g.Of == o && g.Value) values.push_back(*g.Value);
  return values;
}

bool CommandArgs::MissingValue(std::string_view name) const {
  const Option* o = Find(name);
  return !given_.empty() && given_.back().Of == o && o->TakesValue() && !given_.back().Value;
}

std::vector<std::string> CommandArgs::Operands() const {
  std::vector<std::string> out;
  size_t next_unknown = 0;
  for (size_t i = 0; i < Positional.size(); ++i) {
    if (i < RestFrom && next_unknown < Unknown.size() && Positional[i] == Unknown[next_unknown]) {
      ++next_unknown;
      continue;
    }
    out.push_back(Positional[i]);
  }
  return out;
}

CommandArgs ParseCommandArgs(std::span<const Option> options,
                             const std::vector<std::string>& args) {
  CommandArgs parsed;
  parsed.options_ = options;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") {
      parsed.Ended = true;
      ++i;
      break;
    }
    if (const Option* o = FindOption(options, word)) {
      std::optional<std::string> value;
      if (o->TakesValue() && i + 1 < args.size()) value = args[++i];
      parsed.given_.push_back({o, std::move(value)});
      continue;
    }
    size_t equals = word.find('=');
    if (equals != std::string::npos && word.starts_with("--")) {
      const Option* o = FindOption(options, std::string_view(word).substr(0, equals));
      if (o != nullptr && o->TakesValue()) {
        parsed.given_.push_back({o, word.substr(equals + 1)});
        continue;
      }
    }
    if (word.size() > 1 && word.starts_with('-')) parsed.Unknown.push_back(word);
    parsed.Positional.push_back(word);
  }
  parsed.RestFrom = parsed.Positional.size();
  parsed.Positional.insert(parsed.Positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i),
                           args.end());
  return parsed;
}

namespace {

// The optimal string alignment distance: insertions, deletions, substitutions
// and swaps of two neighbours, each costing one.
size_t Distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::string_view WithoutDashes(std::string_view s) {
  while (s.starts_with('-')) s.remove_prefix(1);
  return s;
}

}  // namespace

std::string_view Nearest(std::string_view typed, const std::vector<std::string_view>& candidates) {
  const std::string want = ToLowerAscii(WithoutDashes(typed));
  if (want.empty()) return {};
  std::string_view best;
  size_t best_score = 0;
  for (std::string_view candidate : candidates) {
    const std::string name = ToLowerAscii(WithoutDashes(candidate));
    size_t score = Distance(want, name);
    if (want.size() >= 2 && name.starts_with(want)) score = std::min<size_t>(score, 1);
    // A longer name tolerates more slips; one or two letters are too short to
    // guess from.
    if (score > (name.size() <= 2 ? 0 : std::max<size_t>(1, name.size() / 3))) continue;
    if (best.empty() || score < best_score) {
      best = candidate;
      best_score = score;
    }
  }
  return best;
}

std::string OptionsHelp(std::span<const Option> options, std::size_t width) {
  std::string out;
  for (const Option& o : options) {
    if (o.Help.empty()) continue;
    std::string left(o.Names);
    if (o.TakesValue()) left += " " + o.Placeholder();
    if (!o.Operand.empty()) left.append(" ").append(o.Operand);
    out += "  " + left;
    // At least one blank: a long spelling still stands apart from its help.
    out.append(width > TerminalColumns(left) ? width - TerminalColumns(left) : 1, ' ');
    out.append(o.Help).push_back('\n');
  }
  return out;
}

}  // namespace hivekit::cli
