#include "tomlx/tomlx.hpp"

#include <cstdint>

#include "base/strings.hpp"

namespace hivekit::tomlx {

namespace {

bool Ascii(unsigned char c) { return c < 0x80; }

// The code point starting at text[i] and its length in bytes; length 0 when
// the bytes are not UTF-8 (toml++ refuses those itself, before any question of
// whitespace).
std::pair<char32_t, size_t> Decode(std::string_view text, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > text.size()) return {0, 0};
  char32_t cp = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return {cp, n};
}

class Preparer {
 public:
  explicit Preparer(std::string_view text) : text_(text) {}

  Result<std::string> Run() {
    out_.reserve(text_.size());
    // A byte-order mark at the very start is toml++'s to skip.
    if (text_.starts_with("\xEF\xBB\xBF")) Copy(3);
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (c == '#') {
        number_ = false;
        Comment();
      } else if (number_ && (c == '"' || c == '\'')) {
        Copy(1);
      } else if (text_.substr(i_, 3) == "\"\"\"") {
        HK_TRY(MultiLineBasic());
      } else if (text_.substr(i_, 3) == "'''") {
        MultiLineLiteral();
      } else if (c == '"') {
        SingleLine('"');
      } else if (c == '\'') {
        SingleLine('\'');
      } else if (!Ascii(static_cast<unsigned char>(c))) {
        return Refuse("unexpected character outside a string or comment");
      } else {
        Track(c);
        Copy(1);
      }
    }
    return std::move(out_);
  }

 private:
  void Copy(size_t n) {
    for (size_t k = 0; k < n && i_ < text_.size(); ++k, ++i_) {
      if (text_[i_] == '\n') ++line_;
      out_ += text_[i_];
    }
  }
  bool At(std::string_view s) const { return text_.substr(i_, s.size()) == s; }

  // toml++ reads a value that begins with a digit or a sign (a number or a
  // date) on to the next space, line break, ',', ']', '}' or '#' before it
  // looks at what it read, asking of each character whether it is
  // whitespace. A quote there opens no string, so what follows it is outside
  // any string for toml++ too. Values come after '=' and in arrays; a key
  // that begins with a digit (a line's, a header's, an inline table's) is
  // read as TOML reads it.
  void Track(char c) {
    if (number_) {
      const bool ends =
          c == ' ' || c == '\t' || (c >= '\n' && c <= '\r') || c == ']' || c == '}' || c == ',';
      // A date, a space and a digit: toml++ reads on into the time.
      const bool time = c == ' ' && i_ + 1 < text_.size() && IsDigit(text_[i_ + 1]);
      if (!ends || time) return;
      number_ = false;
    }
    switch (c) {
      case '=':
        value_ = true;
        break;
      case '[':
        nesting_.push_back(value_ ? '[' : 'h');
        break;
      case '{':
        if (value_) nesting_.push_back('{');
        value_ = false;
        break;
      case ',':
        if (!nesting_.empty()) value_ = nesting_.back() == '[';
        break;
      case ']':
      case '}':
        if (!nesting_.empty()) {
          value_ = nesting_.back() != 'h';
          nesting_.pop_back();
        }
        break;
      case '\n':
        if (nesting_.empty()) value_ = false;
        break;
      default:
        number_ = value_ && (IsDigit(c) || c == '+' || c == '-');
    }
  }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  std::unexpected<Error> Refuse(const char* what) const {
    return Fail(Sprintf("Error while parsing: %s (line %d)", what, line_));
  }

  void Comment() {
    while (i_ < text_.size() && text_[i_] != '\n') Copy(1);
  }

  // A basic or literal string on one line; an unescaped line break ends it
  // (toml++ then reports the unterminated string).
  void SingleLine(char quote) {
    Copy(1);
    while (i_ < text_.size() && text_[i_] != '\n') {
      if (quote == '"' && text_[i_] == '\\') {
        Copy(2);
        continue;
      }
      const bool end = text_[i_] == quote;
      Copy(1);
      if (end) return;
    }
  }

  // The closing delimiter may come with up to two more quotes, which belong to
  // the string.
  void CloseMultiLine(char quote) {
    Copy(3);
    for (int extra = 0; extra < 2 && i_ < text_.size() && text_[i_] == quote; ++extra) Copy(1);
  }

  void MultiLineLiteral() {
    Copy(3);
    while (i_ < text_.size() && !At("'''")) Copy(1);
    if (i_ < text_.size()) CloseMultiLine('\'');
  }

  Status MultiLineBasic() {
    Copy(3);
    while (i_ < text_.size() && !At("\"\"\"")) {
      if (text_[i_] != '\\') {
        Copy(1);
        continue;
      }
      if (i_ + 1 >= text_.size()) {
        Copy(1);
        break;
      }
      const unsigned char next = static_cast<unsigned char>(text_[i_ + 1]);
      if (!Ascii(next)) return Refuse("invalid escape sequence in a string");
      if (next != ' ' && next != '\t' && next != '\r' && next != '\n') {
        Copy(2);
        continue;
      }
      // A line-ending backslash: the whitespace and line breaks after it are
      // skipped, and the first other character is asked whether it is
      // whitespace. A non-ASCII one goes as its escape, which means the same.
      Copy(1);
      while (i_ < text_.size() &&
             (text_[i_] == ' ' || text_[i_] == '\t' || text_[i_] == '\r' || text_[i_] == '\n'))
        Copy(1);
      if (i_ < text_.size() && !Ascii(static_cast<unsigned char>(text_[i_]))) {
        auto [cp, n] = Decode(text_, i_);
        if (n == 0) continue;  // not UTF-8: toml++ refuses it as such
        out_ += cp > 0xFFFF ? Sprintf("\\U%08X", static_cast<unsigned>(cp))
                            : Sprintf("\\u%04X", static_cast<unsigned>(cp));
        i_ += n;
      }
    }
    if (i_ < text_.size()) CloseMultiLine('"');
    return {};
  }

  std::string_view text_;
  size_t i_ = 0;
  int line_ = 1;
  std::string out_;
  bool value_ = false;   // a value, not a key, comes next or is being read
  bool number_ = false;  // inside a value that began with a digit or a sign
  std::string nesting_;  // open arrays '[', inline tables '{', header brackets 'h'
};

}  // namespace

Result<std::string> Prepare(std::string_view text) { return Preparer(text).Run(); }

}  // namespace hivekit::tomlx
