// Documents as wholes: parsing through the pre-clean, and the writer. The
// layout is toml++'s (the one these files always had), but keys and strings
// are written here: toml++ writes a key holding a quote or a line break bare
// and puts a line break inside a single-quoted literal, and the programs that
// read these files (Codex) then refuse the whole file.
#include <toml++/toml.h>

#include <cmath>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "tomlx/tomlx.hpp"

namespace hivekit::tomlx {

namespace {

// Turns TOML text into toml++ tables, tables back into text, and compares two nodes by value.
// Parse passes its input through Prepare before toml++ reads it; Encode has a TomlWriter walk the
// table recursively, then puts the result through the same two steps, so text they refuse becomes
// an error rather than a return value. The writer's methods share one output string, the key path
// of the table being written, and two flags that hold back line breaks until something follows
// them.
constexpr toml::format_flags kFormat =
    toml::format_flags::allow_literal_strings | toml::format_flags::allow_unicode_strings |
    toml::format_flags::allow_binary_integers | toml::format_flags::allow_octal_integers |
    toml::format_flags::allow_hexadecimal_integers;

Error TomlError(const toml::parse_error& e) {
  return Error(Sprintf("toml: line %u: %s", static_cast<unsigned>(e.source().begin.line),
                       std::string(e.description()).c_str()));
}

bool IsBareKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// C0 controls, DEL, C1 controls and the Unicode line and paragraph separators:
// none of them may stand raw in a single-line string.
bool IsControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

void AppendBasicString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.Length == 0) {  // not UTF-8: no TOML string holds it, so the read back refuses it
      out += s.front();
      s.remove_prefix(1);
      continue;
    }
    switch (r.Value) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (IsControl(r.Value))
          out += Sprintf("\\u%04X", static_cast<unsigned>(r.Value));
        else
          out.append(s.substr(0, r.Length));
    }
    s.remove_prefix(r.Length);
  }
  out += '"';
}

// Prefers a single-quoted literal, where a backslash needs no escape: C:\x becomes 'C:\x'.
// Literals have no escapes at all, so a single quote, a control character or bytes that do not
// decode switch the whole string to the double-quoted form. An empty string becomes ''.
void AppendString(std::string& out, std::string_view s) {
  bool literal = true;
  for (std::string_view rest = s; literal && !rest.empty();) {
    Rune r = DecodeRune(rest);
    literal = r.Length != 0 && r.Value != '\'' && !IsControl(r.Value);
    // On a failed decode this removes nothing, but literal is then false and ends the loop.
    rest.remove_prefix(r.Length);
  }
  if (!literal) return AppendBasicString(out, s);
  out += '\'';
  out += s;
  out += '\'';
}

// Quoting keeps a dot inside a key from splitting it into a path: the key a.b is written "a.b". An
// empty key is not bare either and becomes "".
void AppendKey(std::string& out, std::string_view key) {
  if (IsBareKey(key))
    out += key;
  else
    AppendBasicString(out, key);
}

bool IsArrayOfTables(const toml::node& node) {
  const toml::array* arr = node.as_array();
  // An empty array is not an array of tables, so front() has an element to look at. The first
  // element's inline flag decides for the whole array.
  return arr && arr->is_array_of_tables() && !arr->front().as_table()->is_inline();
}

bool IsHeaderTable(const toml::node& node) {
  const toml::table* table = node.as_table();
  return table && !table->is_inline();
}

// The width toml++ gives a value on one line; an array of 120 or more goes one
// element a line.
size_t InlineWidth(const toml::node& node) {
  constexpr size_t kWrap = 120;
  if (const toml::table* table = node.as_table()) {
    if (table->empty()) return 2;
    size_t width = 3;
    for (const auto& [k, v] : *table) {
      width += k.length() + InlineWidth(v) + 2;
      if (width >= kWrap) break;
    }
    return width;
  }
  if (const toml::array* arr = node.as_array()) {
    if (arr->empty()) return 2;
    size_t width = 3;
    for (const toml::node& item : *arr) {
      width += InlineWidth(item) + 2;
      if (width >= kWrap) break;
    }
    return width;
  }
  switch (node.type()) {
    case toml::node_type::string:
      return node.value<std::string>()->size() + 2;
    case toml::node_type::integer: {
      int64_t v = *node.value<int64_t>();
      if (v == 0) return 1;
      size_t width = v < 0 ? 1 : 0;
      // Negated as a double, because the smallest int64_t has no positive counterpart. For -42 the
      // width is 1 for the sign, 1 from log10 and 1 more, giving 3.
      double magnitude = v < 0 ? -static_cast<double>(v) : static_cast<double>(v);
      return width + static_cast<size_t>(std::log10(magnitude)) + 1;
    }
    case toml::node_type::floating_point: {
      double v = *node.value<double>();
      if (v == 0.0) return 3;
      size_t width = v < 0.0 ? 3 : 2;
      return width + static_cast<size_t>(std::log10(std::fabs(v))) + 1;
    }
    case toml::node_type::boolean:
      return 5;
    case toml::node_type::date_time:
      return 30;
    default:
      return 10;
  }
}

class TomlWriter {
 public:
  std::string Document(const toml::table& doc) {
    Table(doc);
    // Moves the text out, so a writer serves for one document.
    return std::move(out_);
  }

 private:
  void Newline(bool force) {
    if (!at_line_start_ || force) out_ += '\n';
    at_line_start_ = true;
  }
  // Text goes out through here so that at_line_start_ is cleared; appending to out_ directly would
  // make Newline(false) skip a break that is needed.
  std::string& Put() {
    at_line_start_ = false;
    return out_;
  }
  // Writes the blank line owed before a header: the first break ends the current line, the second
  // leaves an empty one. Nothing is owed at the start of the document, so it does not open with
  // blank lines.
  void PendingSeparator() {
    if (!pending_separator_) return;
    Newline(true);
    Newline(true);
    pending_separator_ = false;
  }
  void KeyPath() {
    for (size_t i = 0; i < path_.size(); ++i) {
      if (i) Put() += '.';
      AppendKey(Put(), path_[i]);
    }
  }

  void Value(const toml::node& node) {
    if (const toml::table* table = node.as_table()) return InlineTable(*table);
    if (const toml::array* arr = node.as_array()) return Array(*arr);
    if (const auto* s = node.as_string()) return AppendString(Put(), s->get());
    // Numbers, booleans, dates and times hold their value in toml++'s form.
    std::ostringstream text;
    node.visit([&](const auto& v) { text << toml::toml_formatter(v, kFormat); });
    Put() += text.str();
  }

  void InlineTable(const toml::table& table) {
    if (table.empty()) {
      Put() += "{}";
      return;
    }
    Put() += "{ ";
    bool first = true;
    for (const auto& [k, v] : table) {
      if (!first) Put() += ", ";
      first = false;
      AppendKey(Put(), k.str());
      Put() += " = ";
      Value(v);
    }
    Put() += " }";
  }

  void Array(const toml::array& arr) {
    if (arr.empty()) {
      Put() += "[]";
      return;
    }
    // The limit must not exceed kWrap in InlineWidth, which stops counting there.
    bool multiline = InlineWidth(arr) >= 120;
    Put() += multiline ? "[" : "[ ";
    for (size_t i = 0; i < arr.size(); ++i) {
      if (i > 0) Put() += multiline ? "," : ", ";
      if (multiline) Newline(true);
      Value(arr[i]);
    }
    if (multiline)
      Newline(true);
    else
      Put() += ' ';
    Put() += "]";
  }

  // Plain values go first, since a key written after a header would belong to that header's table.
  // With x = 1 and a table a holding y = 2, the output is x = 1, a blank line, [a], then y = 2,
  // with no final line break.
  void Table(const toml::table& table) {
    for (const auto& [k, v] : table) {
      if (IsHeaderTable(v) || IsArrayOfTables(v)) continue;
      pending_separator_ = true;
      Newline(false);
      AppendKey(Put(), k.str());
      Put() += " = ";
      Value(v);
    }
    for (const auto& [k, v] : table) {
      if (!IsHeaderTable(v)) continue;
      const toml::table& child = *v.as_table();
      // A table holding only tables gets no header of its own.
      bool only_tables = !child.empty();
      for (const auto& [ck, cv] : child)
        if (!IsHeaderTable(cv) && !IsArrayOfTables(cv)) only_tables = false;
      path_.push_back(std::string(k.str()));
      if (!only_tables) {
        PendingSeparator();
        Put() += '[';
        KeyPath();
        Put() += ']';
        pending_separator_ = true;
      }
      Table(child);
      path_.pop_back();
    }
    for (const auto& [k, v] : table) {
      if (!IsArrayOfTables(v)) continue;
      path_.push_back(std::string(k.str()));
      // Each element repeats the same [[path]] header. Its subtables are written before the next
      // element starts, because TOML attaches a header such as [a.b] to the latest [[a]].
      for (const toml::node& item : *v.as_array()) {
        PendingSeparator();
        Put() += "[[";
        KeyPath();
        Put() += "]]";
        pending_separator_ = true;
        Table(*item.as_table());
      }
      path_.pop_back();
    }
  }

  std::string out_;
  std::vector<std::string> path_;
  bool at_line_start_ = true;
  bool pending_separator_ = false;
};

}  // namespace

// Line numbers in errors fit the caller's text, because Prepare keeps every line break.
Result<toml::table> Parse(std::string_view text, std::string_view source) {
  HK_TRY_ASSIGN(auto prepared, Prepare(text));
  try {
    return toml::parse(prepared, source);
  } catch (const toml::parse_error& e) {
    return Fail(TomlError(e));
  }
}

Result<std::string> Encode(const toml::table& doc) {
  std::string text = TomlWriter().Document(doc);
  // The writer leaves the last line open; an empty document stays an empty string.
  if (!text.empty() && text.back() != '\n') text += '\n';
  // Reads the text back only to learn whether it is accepted: the parsed table is dropped, not
  // compared with doc, and the text returned is the one from before Prepare.
  try {
    HK_TRY_ASSIGN(auto prepared, Prepare(text));
    (void)toml::parse(prepared);
  } catch (const toml::parse_error& e) {
    return Wrap("marshal toml", TomlError(e));
  }
  return text;
}

// Compares values and ignores layout, such as whether a table is inline. Types must match, so 1
// and 1.0 differ.
bool Same(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  if (const auto* x = a.as_floating_point()) {
    double p = x->get(), q = b.as_floating_point()->get();
    // NaN counts as equal to NaN, which == would deny, and 0.0 differs from -0.0, which == would
    // not notice.
    return (std::isnan(p) && std::isnan(q)) || (p == q && std::signbit(p) == std::signbit(q));
  }
  if (const auto* x = a.as_array()) {
    const toml::array& y = *b.as_array();
    if (x->size() != y.size()) return false;
    for (size_t i = 0; i < x->size(); ++i)
      if (!Same(*x->get(i), *y.get(i))) return false;
    return true;
  }
  if (const auto* x = a.as_table()) {
    const toml::table& y = *b.as_table();
    // With equal sizes and unique keys, finding each key of one table in the other is enough; key
    // order plays no part.
    if (x->size() != y.size()) return false;
    for (const auto& [key, value] : *x) {
      const toml::node* other = y.get(key.str());
      if (!other || !Same(value, *other)) return false;
    }
    return true;
  }
  if (const auto* x = a.as_string()) return x->get() == b.as_string()->get();
  if (const auto* x = a.as_integer()) return x->get() == b.as_integer()->get();
  if (const auto* x = a.as_boolean()) return x->get() == b.as_boolean()->get();
  // Dates and times are left, and are compared by their printed form.
  std::ostringstream x, y;
  a.visit([&](const auto& v) { x << v; });
  b.visit([&](const auto& v) { y << v; });
  return x.str() == y.str();
}

}  // namespace hivekit::tomlx
