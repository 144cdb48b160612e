/*
 * Reads and writes JSON as raw text, without building a tree. Scanner is a state machine that
 * hands out one token at a time: state_ says what may come next and stack_ holds the open
 * brackets. SplitObject and Validate drive it over a whole text, Unquote turns a string token into
 * its value, and AppendQuoted does the reverse. Writer builds text from Begin, Key, value and End
 * calls, with counts_ and after_key_ deciding commas and line breaks. CheckDepth stands apart and
 * follows only brackets and string bounds.
 */
#include "base/jsonraw.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include "base/jsondepth.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace hivekit::jsonraw {
namespace {

constexpr char kHex[] = "0123456789abcdef";
// The scanner's own limit, measured on stack_; kMaxTreeDepth is the lower one for text that
// becomes a tree.
constexpr std::size_t kMaxDepth = 10000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as Go's JSON errors quote it: 'x', or an escape for what is not
// printable ASCII.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  switch (c) {
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      return Sprintf("'\\x%02x'", c);
  }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

// What the scanner's inner loops ask of a byte, one table lookup each.
enum : std::uint8_t {
  kStringStop = 1,  // ends a string's plain run: the quote, an escape, a control byte
  kAboveAscii = 2,
  kBlankByte = 4,
};
// Tab, line feed and carriage return carry two bits, kStringStop from the first loop and
// kBlankByte from the last, hence the |=. A plain assignment there would let them pass inside a
// string. The blank itself is legal in a string and gets kBlankByte alone.
constexpr auto kByteClass = [] {
  std::array<std::uint8_t, 256> cls{};
  for (int c = 0; c < 0x20; ++c) cls[c] = kStringStop;
  cls['"'] = cls['\\'] = kStringStop;
  for (int c = 0x80; c < 0x100; ++c) cls[c] = kAboveAscii;
  for (char c : {' ', '\t', '\n', '\r'}) cls[static_cast<unsigned char>(c)] |= kBlankByte;
  return cls;
}();

// The four hexadecimal digits at s[i..i+4), or -1.
long Hex4(std::string_view s, std::size_t i) {
  // Too few characters give the same -1 as a bad digit, so callers need a single test.
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    int h = HexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

// --- Scanner ---

void Scanner::SkipBlankRun() {
  const char* at = in_.data() + pos_;
  const char* end = in_.data() + in_.size();
  while (at != end && (kByteClass[static_cast<unsigned char>(*at)] & kBlankByte) != 0) ++at;
  pos_ = static_cast<std::size_t>(at - in_.data());
}

// Quotes the byte at pos_, so pos_ must lie inside the input and still be on the offending byte.
Error Scanner::InvalidChar(std::string_view context) const {
  return Error("invalid character " + QuoteChar(static_cast<unsigned char>(in_[pos_])) + " " +
               std::string(context));
}

Error Scanner::EndOfInput() const { return Error("unexpected end of JSON input"); }

// With no container open the finished value was the whole document; otherwise a comma or a closing
// bracket must follow.
void Scanner::AfterValue() { state_ = stack_.empty() ? State::kDone : State::kAfterValue; }

// Keeps the error in err_ and returns false, so a scanning method can fail in one return
// statement. The forms that return a Result or Status move it out of err_.
bool Scanner::Failed(Error err) {
  err_ = std::move(err);
  return false;
}

// Callers have checked that c matches the top of stack_. The pop must come before AfterValue,
// which reads stack_ to tell a nested container from the document itself.
bool Scanner::Close(char c, Token& t) {
  std::size_t start = pos_++;
  stack_.pop_back();
  AfterValue();
  t = Token{c == '}' ? TokenKind::kEndObject : TokenKind::kEndArray, Span(start, 1)};
  return true;
}

Result<Token> Scanner::Next() {
  Token t;
  if (!Next(t)) return std::unexpected(std::move(err_));
  return t;
}

// Loops because commas and colons change state_ without yielding a token. False means err_ is set.
// That also happens when the input ends after a complete value, so the end of a document is tested
// with Finish, not with this.
bool Scanner::Next(Token& t) {
  for (;;) {
    SkipBlanks();
    if (pos_ >= in_.size()) return Failed(EndOfInput());
    char c = in_[pos_];
    switch (state_) {
      case State::kDone:
        return Failed(InvalidChar("after top-level value"));
      case State::kAfterValue:
        if (c == ',') {
          ++pos_;
          // A comma leads to kKey or kValue, not to the First states, which alone accept a closing
          // bracket. So {} passes, while {"a":1,} fails at the brace.
          state_ = stack_.back() == '{' ? State::kKey : State::kValue;
          continue;
        }
        if ((c == '}' && stack_.back() == '{') || (c == ']' && stack_.back() == '['))
          return Close(c, t);
        return Failed(InvalidChar(stack_.back() == '{' ? "after object key:value pair"
                                                       : "after array element"));
      case State::kColon:
        if (c != ':') return Failed(InvalidChar("after object key"));
        ++pos_;
        state_ = State::kValue;
        continue;
      case State::kObjectFirst:
        if (c == '}') return Close(c, t);
        [[fallthrough]];
      case State::kKey:
        if (c != '"') return Failed(InvalidChar("looking for beginning of object key string"));
        if (!ScanString(t)) return false;
        // The colon mostly follows at once: taken here, it costs the next
        // call a round of its loop less.
        if (pos_ < in_.size() && in_[pos_] == ':') {
          ++pos_;
          state_ = State::kValue;
        } else {
          state_ = State::kColon;
        }
        return true;
      case State::kArrayFirst:
        if (c == ']') return Close(c, t);
        [[fallthrough]];
      case State::kValue:
        return ScanValueStart(t);
    }
  }
}

// A scalar is complete once scanned and moves the state on through AfterValue. An opening bracket
// returns before that, because its value ends only in Close.
bool Scanner::ScanValueStart(Token& t) {
  char c = in_[pos_];
  bool ok;
  switch (c) {
    case '{':
    case '[':
      // Nesting is bounded so that nothing built from the tokens recursively
      // can be driven into a stack overflow by a hostile file.
      if (stack_.size() >= kMaxDepth) return Failed(InvalidChar("exceeded max depth"));
      stack_.push_back(c);
      state_ = c == '{' ? State::kObjectFirst : State::kArrayFirst;
      t = Token{c == '{' ? TokenKind::kBeginObject : TokenKind::kBeginArray, Span(pos_++, 1)};
      return true;
    case '"':
      ok = ScanString(t);
      break;
    case 't':
      ok = ScanLiteral("true", TokenKind::kTrue, t);
      break;
    case 'f':
      ok = ScanLiteral("false", TokenKind::kFalse, t);
      break;
    case 'n':
      ok = ScanLiteral("null", TokenKind::kNull, t);
      break;
    default:
      if (c != '-' && !IsDigit(c)) return Failed(InvalidChar("looking for beginning of value"));
      ok = ScanNumber(t);
      break;
  }
  if (ok) AfterValue();
  return ok;
}

// Moves pos_ to the next quote, backslash or control byte, or to the end of input. The first loop
// also stops at a byte above ASCII, only to clear plain; the second then runs on over such bytes.
void Scanner::SkipPlainRun(bool& plain) {
  // Nearly all of a string is this run: one lookup per byte tells its end.
  const auto* base = reinterpret_cast<const unsigned char*>(in_.data());
  const auto* at = base + pos_;
  const auto* end = base + in_.size();
  if (plain) {
    while (at != end && (kByteClass[*at] & (kStringStop | kAboveAscii)) == 0) ++at;
    if (at != end && (kByteClass[*at] & kAboveAscii) != 0) plain = false;
  }
  while (at != end && (kByteClass[*at] & kStringStop) == 0) ++at;
  pos_ = static_cast<std::size_t>(at - base);
}

// Handles a string without escapes in a single run. plain stays true only if the content is all
// ASCII, and then the text between the quotes already is the value.
bool Scanner::ScanString(Token& t) {
  const std::size_t start = pos_++;
  bool plain = true;
  SkipPlainRun(plain);
  if (pos_ < in_.size() && in_[pos_] == '"') [[likely]] {
    ++pos_;
    t = Token{TokenKind::kString, Span(start, pos_ - start), plain};
    return true;
  }
  return ScanStringRest(t, start);
}

// Takes over where the run stopped and does one escape and one run per round. Escapes are checked
// but not decoded, and neither surrogate pairs nor UTF-8 are examined; Unquote deals with both.
bool Scanner::ScanStringRest(Token& t, std::size_t start) {
  const std::size_t n = in_.size();
  for (;;) {
    if (pos_ >= n) return Failed(EndOfInput());
    char c = in_[pos_];
    if (c == '"') {
      ++pos_;
      // Only an escape or a fault leads here.
      t = Token{TokenKind::kString, Span(start, pos_ - start), false};
      return true;
    }
    if (c != '\\') return Failed(InvalidChar("in string literal"));
    if (++pos_ >= n) return Failed(EndOfInput());
    switch (in_[pos_]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++pos_;
        break;
      case 'u':
        ++pos_;
        for (int k = 0; k < 4; ++k, ++pos_) {
          if (pos_ >= n) return Failed(EndOfInput());
          if (HexValue(in_[pos_]) < 0)
            return Failed(InvalidChar("in \\u hexadecimal character escape"));
        }
        break;
      default:
        return Failed(InvalidChar("in string escape code"));
    }
    bool plain = false;
    SkipPlainRun(plain);
  }
}

bool Scanner::ScanNumber(Token& t) {
  std::size_t start = pos_;
  const std::size_t n = in_.size();
  // Demands at least one digit, which is why -, 1. and 1e are all refused.
  auto digits = [&]() -> bool {
    if (pos_ >= n) return Failed(EndOfInput());
    if (!IsDigit(in_[pos_])) return Failed(InvalidChar("in numeric literal"));
    while (pos_ < n && IsDigit(in_[pos_])) ++pos_;
    return true;
  };
  if (in_[pos_] == '-') ++pos_;
  // A leading 0 ends the integer part. 01 gives the token 0, and the next call or Finish rejects
  // the 1.
  if (pos_ < n && in_[pos_] == '0') {
    ++pos_;
  } else if (!digits()) {
    return false;
  }
  if (pos_ < n && in_[pos_] == '.') {
    ++pos_;
    if (!digits()) return false;
  }
  if (pos_ < n && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (!digits()) return false;
  }
  t = Token{TokenKind::kNumber, Span(start, pos_ - start)};
  return true;
}

// Compares byte by byte to name the first difference: trux reports 'x' with 'e' expected. Whatever
// follows the word is left to the next call.
bool Scanner::ScanLiteral(std::string_view word, TokenKind kind, Token& t) {
  std::size_t start = pos_;
  for (std::size_t k = 0; k < word.size(); ++k, ++pos_) {
    if (pos_ >= in_.size()) return Failed(EndOfInput());
    if (in_[pos_] != word[k]) {
      return Failed(InvalidChar(Sprintf("in literal %.*s (expecting '%c')",
                                        static_cast<int>(word.size()), word.data(), word[k])));
    }
  }
  t = Token{kind, Span(start, word.size())};
  return true;
}

// Passes over blanks but takes nothing else; '\0' stands for the end of input.
char Scanner::Peek() {
  SkipBlanks();
  return pos_ < in_.size() ? in_[pos_] : '\0';
}

// True means that something other than a closing bracket or the end comes next, not that it is
// valid. In [1 2] it is true before the 2, and the following Next reports the missing comma. In
// [1,] it is true after the comma, and Next rejects the bracket.
bool Scanner::More() {
  char c = Peek();
  if (c == ',' && state_ == State::kAfterValue) {
    // A member must follow, so the comma is taken now rather than on the
    // next call; that call reports anything else in its place as before.
    ++pos_;
    state_ = stack_.back() == '{' ? State::kKey : State::kValue;
    SkipBlanks();
    return true;
  }
  return c != '\0' && c != '}' && c != ']';
}

bool Scanner::SkipContainer(const Token& first) {
  if (first.kind != TokenKind::kBeginObject && first.kind != TokenKind::kBeginArray) return true;
  // The bracket of first is already on stack_, so the target is one less: if stack_ holds 3 now,
  // tokens are read until it holds 2. A loop instead of recursion keeps deep nesting off the call
  // stack.
  std::size_t depth = stack_.size() - 1;
  Token t;
  while (stack_.size() > depth)
    if (!Next(t)) return false;
  return true;
}

Status Scanner::SkipValue() {
  if (!Skip()) return std::unexpected(std::move(err_));
  return {};
}

bool Scanner::Skip() {
  Token t;
  return Next(t) && SkipContainer(t);
}

// Returns the value as spelled, inner blanks included, as a view into the input. Call it where a
// value is due: at a key it would return the key, possibly with the colon Next took along.
Result<std::string_view> Scanner::RawValue() {
  Token t;
  if (!Next(t)) return std::unexpected(std::move(err_));
  // Next skips blanks before the token, so the start is taken from the token and not from the
  // earlier pos_.
  std::size_t start = static_cast<std::size_t>(t.text.data() - in_.data());
  if (!SkipContainer(t)) return std::unexpected(std::move(err_));
  return in_.substr(start, pos_ - start);
}

// Serves keys as well as string values, since Next reports both as kString.
Result<std::string> Scanner::ReadString() {
  HK_TRY_ASSIGN(auto t, Next());
  if (t.kind != TokenKind::kString)
    return Fail("expected a JSON string, found " + std::string(t.text));
  return Unquote(t.text);
}

Status Scanner::Finish() {
  SkipBlanks();
  if (state_ != State::kDone) return std::unexpected(EndOfInput());
  if (pos_ < in_.size()) return std::unexpected(InvalidChar("after top-level value"));
  return {};
}

// --- strings ---

Result<std::string> Unquote(std::string_view text) {
  // The length test catches a lone quote, which is both front and back.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"')
    return Fail("invalid JSON string: " + std::string(text));
  std::string_view s = text.substr(1, text.size() - 2);
  // Looks for the first byte that needs work: an escape, or a non-ASCII byte whose UTF-8 must be
  // checked. Without one the content is copied whole.
  std::size_t plain = 0;
  while (plain < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[plain]);
    if (c == '\\' || c >= 0x80) break;
    ++plain;
  }
  if (plain == s.size()) return std::string(s);

  std::string out;
  out.reserve(s.size());
  out.append(s.substr(0, plain));
  std::size_t i = plain;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      if (i + 1 >= s.size()) return Fail("invalid JSON string: " + std::string(text));
      char e = s[i + 1];
      i += 2;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          long r = Hex4(s, i);
          if (r < 0) return Fail("invalid JSON string: " + std::string(text));
          i += 4;
          if (r >= 0xD800 && r < 0xE000) {
            // A high surrogate followed by a low one is one character; any
            // other surrogate stands alone and is replaced.
            long r2 = (r < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u')
                          ? Hex4(s, i + 2)
                          : -1;
            if (r2 >= 0xDC00 && r2 < 0xE000) {
              AppendRune(out, 0x10000 + ((static_cast<std::uint32_t>(r) - 0xD800) << 10) +
                                  (static_cast<std::uint32_t>(r2) - 0xDC00));
              i += 6;
            } else {
              AppendRune(out, kReplacement);
            }
          } else {
            AppendRune(out, static_cast<std::uint32_t>(r));
          }
          break;
        }
        default:
          return Fail("invalid JSON string: " + std::string(text));
      }
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = DecodeRune(s.substr(i)).Length;
    // Length 0 is treated as malformed UTF-8. Only one byte is passed over, so decoding resumes at
    // the very next one.
    if (len == 0) {
      AppendRune(out, kReplacement);
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy runs of bytes that need no escape in one go.
    std::size_t run = i;
    while (run < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80) break;
      ++run;
    }
    out.append(s.substr(i, run - i));
    i = run;
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    std::size_t len = DecodeRune(s.substr(i)).Length;
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, len);
    // The sequences are compared as UTF-8 bytes; E2 80 A8 is U+2028 and E2 80 A9 is U+2029.
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out.append(seq);
    }
    i += len;
  }
  out += '"';
}

// --- whole values ---

Result<std::vector<Member>> SplitObject(std::string_view text) {
  // Members come out in text order, repeated keys included. Only the keys are decoded; nested
  // values are scanned for syntax but left as raw text.
  Scanner s(text);
  HK_TRY_ASSIGN(auto open, s.Next());
  if (open.kind != TokenKind::kBeginObject)
    return Fail("expected a JSON object, found " + std::string(open.text));
  std::vector<Member> members;
  while (s.More()) {
    HK_TRY_ASSIGN(auto key, s.ReadString());
    HK_TRY_ASSIGN(auto raw, s.RawValue());
    members.push_back(Member{std::move(key), raw});
  }
  // More also stops at the end of input and at a wrong bracket, so this call is what proves the
  // closing brace: {"a":1 and {"a":1] both fail here.
  HK_TRY(s.Next());
  HK_TRY(s.Finish());
  return members;
}

Status Validate(std::string_view text) {
  Scanner s(text);
  HK_TRY(s.SkipValue());
  return s.Finish();
}

Status CheckDepth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped byte cannot end the string
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        // Tested before counting, so exactly limit levels pass. With a limit of 2, [[]] passes and
        // [[[ fails at its third bracket.
        if (depth >= limit)
          return Fail("invalid character " + QuoteChar(static_cast<unsigned char>(c)) +
                      " exceeded max depth");
        ++depth;
        break;
      case '}':
      case ']':
        // A stray closing bracket must not wrap the unsigned depth around; reporting it is left to
        // the parser.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

// --- Writer ---

void Writer::NewLine(std::size_t depth) {
  if (!indent_) return;
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// Runs before each key and value. In an object the key does the counting, the comma and the line
// break; its value finds after_key_ set and only clears it, so a pair counts once. At the top
// level there is nothing to separate.
void Writer::BeginValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  // The count before the increment decides: 0 for the first member, so no comma.
  if (counts_.back()++ > 0) out_ += ',';
  NewLine(counts_.size());
}

void Writer::BeginObject() {
  BeginValue();
  out_ += '{';
  counts_.push_back(0);
}

// Needs an open container, since counts_.back() is read. The pop comes before NewLine so that the
// brace lines up with the parent's depth; an empty object stays {}.
void Writer::EndObject() {
  std::size_t n = counts_.back();
  counts_.pop_back();
  if (n > 0) NewLine(counts_.size());
  out_ += '}';
}

void Writer::BeginArray() {
  BeginValue();
  out_ += '[';
  counts_.push_back(0);
}

void Writer::EndArray() {
  std::size_t n = counts_.back();
  counts_.pop_back();
  if (n > 0) NewLine(counts_.size());
  out_ += ']';
}

void Writer::Key(std::string_view key) {
  BeginValue();
  AppendQuoted(out_, key);
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  BeginValue();
  AppendQuoted(out_, s);
}

void Writer::Int(std::int64_t n) {
  BeginValue();
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void Writer::Bool(bool b) {
  BeginValue();
  out_ += b ? "true" : "false";
}

void Writer::Null() {
  BeginValue();
  out_ += "null";
}

// The text goes in unchecked and keeps its own layout, so the caller must pass exactly one valid
// value. Reindented is the form that scans it and lays it out anew.
void Writer::Raw(std::string_view json) {
  BeginValue();
  out_ += json;
}

// Replays the tokens of one value through this writer, so the value takes on its style and current
// depth. Scalars and keys are copied as spelled: 1.0 stays 1.0 and escapes are not rewritten.
// After a failure, out_ and counts_ keep what was begun before it.
Status Writer::Reindented(std::string_view json) {
  Scanner s(json);
  std::vector<char> open;  // the containers opened here, to tell keys from values
  Token t;
  // The test comes last because a scalar opens nothing and is finished after one round.
  do {
    if (!s.Next(t)) return std::unexpected(s.LastError());
    switch (t.kind) {
      case TokenKind::kBeginObject:
        BeginObject();
        open.push_back('{');
        break;
      case TokenKind::kBeginArray:
        BeginArray();
        open.push_back('[');
        break;
      case TokenKind::kEndObject:
        EndObject();
        open.pop_back();
        break;
      case TokenKind::kEndArray:
        EndArray();
        open.pop_back();
        break;
      default:
        // Keys and string values arrive as the same kind. In {"a":"b"} after_key_ is clear at "a",
        // which makes it a key, and set at "b", which makes it a value.
        bool key =
            t.kind == TokenKind::kString && !open.empty() && open.back() == '{' && !after_key_;
        BeginValue();
        out_ += t.text;
        if (key) {
          out_ += indent_ ? ": " : ":";
          after_key_ = true;
        }
    }
  } while (!open.empty());
  return s.Finish();
}

// Goes by the first character alone and validates nothing. Blank text counts as null, and any
// start not listed counts as a number.
TokenKind KindOf(std::string_view raw) {
  raw = TrimSpace(raw);
  switch (raw.empty() ? 'n' : raw.front()) {
    case '{':
      return TokenKind::kBeginObject;
    case '[':
      return TokenKind::kBeginArray;
    case '"':
      return TokenKind::kString;
    case 't':
      return TokenKind::kTrue;
    case 'f':
      return TokenKind::kFalse;
    case 'n':
      return TokenKind::kNull;
    default:
      return TokenKind::kNumber;
  }
}

}  // namespace hivekit::jsonraw
