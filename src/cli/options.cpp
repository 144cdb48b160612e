#include "cli/options.hpp"

#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace hivekit::cli {

namespace {

// East Asian wide and fullwidth characters take two columns of a terminal.
bool Wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

std::size_t Columns(std::string_view s) {
  std::size_t columns = 0;
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    std::size_t length = r.Length == 0 ? 1 : r.Length;
    columns += r.Length != 0 && Wide(r.Value) ? 2 : 1;
    s.remove_prefix(length);
  }
  return columns;
}

}  // namespace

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

CommandArgs ParseCommandArgs(std::span<const Option> options,
                             const std::vector<std::string>& args) {
  CommandArgs parsed;
  parsed.options_ = options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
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
    parsed.Positional.push_back(word);
  }
  return parsed;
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
    out.append(width > Columns(left) ? width - Columns(left) : 1, ' ');
    out.append(o.Help).push_back('\n');
  }
  return out;
}

}  // namespace hivekit::cli
