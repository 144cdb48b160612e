// A command's options, declared once: its help lines, the reading of its
// arguments and its shell completion are all made from the one declaration.
//
//   constexpr Option kListOptions[] = {
//       {"--remote", "", "列出服务器上可安装的资源..."},
//       {"--type", "", "只列出该类型的资源", "skill|plugin|mcp"},
//   };
//   CommandArgs args = ParseCommandArgs(kListOptions, words);
//   if (args.Has("--remote")) ...
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hivekit::cli {

struct Option {
  // Every spelling, ", " between them, as the help line shows them: "-a, --agent".
  std::string_view Names;
  // The placeholder of the option's value ("<path>"); empty for a switch, or
  // when the value is one of Choices.
  std::string_view Value;
  // The help line's explanation; empty: neither shown nor offered (a switch
  // that other parts of the program read, or one for the program itself).
  std::string_view Help;
  // The values the option takes, "|" between them ("user|project"); completion
  // offers them, and without a Value they are the placeholder: "<user|project>".
  std::string_view Choices = {};
  // What help shows after a switch that changes what the command's own words
  // mean ("--remote [<source>]"); those words stay the command's.
  std::string_view Operand = {};

  bool TakesValue() const { return !Value.empty() || !Choices.empty(); }
  // Value, or "<Choices>".
  std::string Placeholder() const;
  std::vector<std::string_view> Spellings() const;
  std::vector<std::string> ChoiceList() const;
};

// What a command was given: its options (each with every value it was given,
// in order) and its other words.
class CommandArgs {
 public:
  // Whether the option that `name` spells was written (with or without its value).
  bool Has(std::string_view name) const;
  // Its first and last values; none when it was never given one.
  std::optional<std::string> First(std::string_view name) const;
  std::optional<std::string> Last(std::string_view name) const;
  std::vector<std::string> All(std::string_view name) const;
  // Whether it was the last word, its value missing.
  bool MissingValue(std::string_view name) const;

  // Every word that is no option nor an option's value, in order; "--" itself
  // is not one.
  std::vector<std::string> Positional;
  // Whether "--" ended the options, and where in Positional the words after
  // it begin (Positional's size when it did not).
  bool Ended = false;
  std::size_t RestFrom = 0;
  // The words before "--" that begin with "-" but name no option (also in
  // Positional), in order.
  std::vector<std::string> Unknown;

  // Positional without the unknown options: what the command takes as its
  // own words.
  std::vector<std::string> Operands() const;

 private:
  friend CommandArgs ParseCommandArgs(std::span<const Option>, const std::vector<std::string>&);
  struct Given {
    const Option* Of;
    std::optional<std::string> Value;  // none: a switch, or a value missing at the end
  };
  const Option* Find(std::string_view name) const;

  std::span<const Option> options_;
  std::vector<Given> given_;
};

// Reads `args` against `options`: the switch "-n" or "--name", and for an
// option with a value "-n value" or "--name value" (the next word whatever it
// looks like, "--" too) and "--name=value". Matching is exact: any other word
// is positional, and one that begins with "-" (other than "-" alone) is also
// Unknown. "--" ends the options: every word after it is positional.
CommandArgs ParseCommandArgs(std::span<const Option> options, const std::vector<std::string>& args);

// The candidate nearest to `typed` when it is close enough to be what was
// meant (a slip of one or two keys, a word cut short, a dash too many or too
// few), else empty. Ties go to the earlier candidate.
std::string_view Nearest(std::string_view typed, const std::vector<std::string_view>& candidates);

// One help line per shown option: two blanks, the spellings and the
// placeholder padded to `width` columns (a wide character taking two), the
// explanation, a line feed.
std::string OptionsHelp(std::span<const Option> options, std::size_t width);

// The option `name` spells, or null.
const Option* FindOption(std::span<const Option> options, std::string_view name);

}  // namespace hivekit::cli
