// base: a small JSON reader and writer that work on the raw text, for what a
// DOM parser loses - member order, the exact bytes of a value, duplicate keys -
// and for decoding straight into records without building a tree.
//
// The reader checks the grammar as it goes and reports errors in the words of
// Go's encoding/json ("invalid character 'x' looking for beginning of value",
// "unexpected end of JSON input"), since those texts reach users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/jsonstyle.hpp"

namespace hivekit::jsonraw {

enum class TokenKind {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kString,  // a member key or a string value
  kNumber,
  kTrue,
  kFalse,
  kNull,
};

struct Token {
  TokenKind kind = TokenKind::kNull;
  // The token's bytes as they stand in the input (strings with their quotes
  // and escapes).
  std::string_view text;
  // For a string: no escapes and nothing but ASCII, so the bytes between the
  // quotes are its decoded value.
  bool plain = false;
};

// Reads one JSON value token by token in input order. Separators (',' and
// ':') are consumed between tokens; a member key comes out as a kString token
// just before its value. Holds a view of the input: the input must outlive it.
class Scanner {
 public:
  explicit Scanner(std::string_view input) : in_(input) {}

  // The next token. Fails on bad syntax and at the end of the value.
  Result<Token> Next();
  // The same without building a result on every token, for hot loops: false
  // on failure, with the reason in LastError().
  bool Next(Token& t);
  // Skips one whole value like SkipValue; false on failure (reason in
  // LastError()).
  bool Skip();
  // Why the last failed Next(Token&) or Skip() failed.
  const Error& LastError() const { return err_; }
  // Whether the object or list being read has another member (the next
  // significant byte does not close it). False at the end of the input.
  bool More();
  // The next significant byte, or 0 at the end of the input.
  char Peek();
  // Skips one whole value (a scalar, or an object/list to its matching close).
  Status SkipValue();
  // Skips one whole value and returns its text, blanks around it excluded.
  Result<std::string_view> RawValue();
  // Reads one string token and returns it decoded.
  Result<std::string> ReadString();
  // Succeeds when the value is complete and only blanks follow.
  Status Finish();
  // Bytes consumed so far.
  std::size_t Offset() const { return pos_; }

 private:
  enum class State : std::uint8_t {
    kValue,        // a value must come
    kArrayFirst,   // a value or ']' must come
    kObjectFirst,  // a key or '}' must come
    kKey,          // a key must come
    kColon,        // ':' must come
    kAfterValue,   // ',' or the close of the container must come
    kDone,         // the top-level value is complete
  };

  // Most calls find a token right away; only runs of blanks leave the inline path.
  void SkipBlanks() {
    if (pos_ < in_.size() && static_cast<unsigned char>(in_[pos_]) > ' ') return;
    // The one blank after a colon.
    if (pos_ + 1 < in_.size() && in_[pos_] == ' ' &&
        static_cast<unsigned char>(in_[pos_ + 1]) > ' ') {
      ++pos_;
      return;
    }
    SkipBlankRun();
  }
  void SkipBlankRun();
  // The bytes [start, start + len) of the input, which the caller knows are
  // there: a token's text without substr's bounds check.
  std::string_view Span(std::size_t start, std::size_t len) const {
    return {in_.data() + start, len};
  }
  bool ScanValueStart(Token& t);
  // Moves past the bytes of a string that need no second look; clears
  // `plain` when one of them is above ASCII.
  void SkipPlainRun(bool& plain);
  bool ScanString(Token& t);
  // The rare rest of a string from its first escape (or fault) on: kept out
  // of line, so that the common case stays small.
  [[gnu::noinline]] bool ScanStringRest(Token& t, std::size_t start);
  bool ScanNumber(Token& t);
  bool ScanLiteral(std::string_view word, TokenKind kind, Token& t);
  bool Close(char c, Token& t);
  bool SkipContainer(const Token& first);
  void AfterValue();
  bool Failed(Error err);
  Error InvalidChar(std::string_view context) const;
  Error EndOfInput() const;

  std::string_view in_;
  std::size_t pos_ = 0;
  State state_ = State::kValue;
  std::vector<char> stack_;  // '{' or '[' for each open container
  Error err_;
};

// The decoded value of a string token's text (quotes included). Escapes are
// resolved; invalid UTF-8 and lone surrogates become U+FFFD.
Result<std::string> Unquote(std::string_view token_text);

// One member of an object: the decoded key and the value's text as it stands.
struct Member {
  std::string key;
  std::string_view raw;
};

// An object's members in file order, duplicates included, values not
// re-encoded. Views into `text`. Fails when `text` is not one JSON object.
Result<std::vector<Member>> SplitObject(std::string_view text);

// Whether `text` is exactly one JSON value (blanks around it allowed).
Status Validate(std::string_view text);

// The kind of the value `raw` holds, told by its first byte after blanks:
// kBeginObject, kBeginArray, kString, kTrue, kFalse, kNull (also for blank
// text) or, for anything else, kNumber. The rest of the value is not checked.
TokenKind KindOf(std::string_view raw);

// Appends `s` as a JSON string the way Go's encoding/json writes it: "<",
// ">", "&", U+2028 and U+2029 escaped, other non-ASCII as is, invalid UTF-8
// as \ufffd.
void AppendQuoted(std::string& out, std::string_view s);

// Writes JSON text directly, without a tree, in `style`; empty containers as
// {} and [].
class Writer {
 public:
  explicit Writer(JsonStyle style) : indent_(style == JsonStyle::kIndented) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(std::int64_t n);
  void Bool(bool b);
  void Null();
  // A value's JSON text spliced in unchanged.
  void Raw(std::string_view json);
  // A value's JSON text laid out like the rest of the output (blanks between
  // tokens replaced), its keys, strings and numbers byte for byte. Fails, with
  // what was written so far left in place, when `json` is not one JSON value.
  Status Reindented(std::string_view json);

  std::string& out() { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeginValue();
  void NewLine(std::size_t depth);

  bool indent_;
  bool after_key_ = false;
  std::string out_;
  std::vector<std::size_t> counts_;  // members written so far, per open container
};

}  // namespace hivekit::jsonraw
