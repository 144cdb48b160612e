// decode: typed records read straight from a jsonraw token stream, the way a
// typed decoder does: a member of the wrong JSON type fails, naming the member
// and the kinds wanted and found ("\"version\" of a resource: expected a
// string, found a number"), unknown members are skipped, null leaves a scalar
// or record untouched and empties a list or map. A record's reader is one ReadObject whose member
// callback dispatches on the key; the lock file, the manifests and any state
// file of the program are read this way.
#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/jsonraw.hpp"

namespace hivekit::decode {

using jsonraw::Scanner;
using jsonraw::Token;
using jsonraw::TokenKind;

// Which member is being read, for the mismatch message: `key` of the record
// that `record` names in a few words ("a resource", "the manifest"; empty for
// the top level of a file). Without a key the value is no member.
struct Field {
  std::string_view record;
  std::string_view key;
};

// A value of the kind of a value's first token, in words: "an object", "a
// list", "a string", "a number", "a boolean" or "null".
std::string_view KindName(TokenKind k);
// The same for a value of a tree (nlohmann::json or ordered_json).
template <class Json>
std::string_view KindNameOfTree(const Json& v) {
  if (v.is_object()) return KindName(TokenKind::kBeginObject);
  if (v.is_array()) return KindName(TokenKind::kBeginArray);
  if (v.is_string()) return KindName(TokenKind::kString);
  if (v.is_number()) return KindName(TokenKind::kNumber);
  if (v.is_boolean()) return KindName(TokenKind::kTrue);
  return KindName(TokenKind::kNull);
}

// "<what>: expected <want>, found <found>" (only "expected ..." when `what` is
// empty): a value of the wrong kind, each part in words.
std::unexpected<Error> Expected(std::string_view what, std::string_view want,
                                std::string_view found);

// Expected() for the member `f` names: "\"<key>\" of <record>", "\"<key>\"" at
// the top level, nothing for a value that is no member.
std::unexpected<Error> Mismatch(std::string_view found, Field f, std::string_view want);

// Scalars: each reads one value into `out`; null leaves `out` untouched
// (ReadOptBool resets it).
Status ReadString(Scanner& s, Field f, std::string& out);
Status ReadBool(Scanner& s, Field f, bool& out);
Status ReadOptBool(Scanner& s, Field f, std::optional<bool>& out);
// An integer within [lo, hi].
Status ReadInt(Scanner& s, Field f, std::int64_t& out, std::int64_t lo, std::int64_t hi);
Status ReadInt64(Scanner& s, Field f, std::int64_t& out);

// Calls member(key) for each member of an object; member consumes the value
// (s.SkipValue() for keys it does not know). Null is accepted and reads nothing.
// ReadObjectFrom continues after the value's first token, already read.
template <class F>
Status ReadObjectFrom(Scanner& s, const Token& first, Field f, F&& member) {
  if (first.kind == TokenKind::kNull) return {};
  if (first.kind != TokenKind::kBeginObject) return Mismatch(KindName(first.kind), f, "an object");
  std::string decoded;
  while (s.More()) {
    HK_TRY_ASSIGN(Token k, s.Next());
    std::string_view key = k.text.substr(1, k.text.size() - 2);
    if (!k.plain && key.find('\\') != std::string_view::npos) {
      HK_TRY_ASSIGN(decoded, jsonraw::Unquote(k.text));
      key = decoded;
    }
    HK_TRY(member(key));
  }
  HK_TRY(s.Next());
  return {};
}

template <class F>
Status ReadObject(Scanner& s, Field f, F&& member) {
  HK_TRY_ASSIGN(Token t, s.Next());
  return ReadObjectFrom(s, t, f, std::forward<F>(member));
}

// Calls element() for each element of a list; null reads nothing and reports
// via `was_null` so that the caller can empty its list.
template <class F>
Status ReadArray(Scanner& s, Field f, bool& was_null, F&& element) {
  HK_TRY_ASSIGN(Token t, s.Next());
  was_null = t.kind == TokenKind::kNull;
  if (was_null) return {};
  if (t.kind != TokenKind::kBeginArray) return Mismatch(KindName(t.kind), f, "a list");
  while (s.More()) HK_TRY(element());
  HK_TRY(s.Next());
  return {};
}

// Calls entry(name) for each member of an object read as a map; entry
// consumes the value. Null reads nothing and reports via `was_null` so that
// the caller can empty its map.
template <class F>
Status ReadMap(Scanner& s, Field f, bool& was_null, F&& entry) {
  HK_TRY_ASSIGN(Token t, s.Next());
  was_null = t.kind == TokenKind::kNull;
  if (was_null) return {};
  if (t.kind != TokenKind::kBeginObject) return Mismatch(KindName(t.kind), f, "an object");
  while (s.More()) {
    HK_TRY_ASSIGN(std::string name, s.ReadString());
    HK_TRY(entry(std::move(name)));
  }
  HK_TRY(s.Next());
  return {};
}

// The earlier forms, which also named the record's type for a message that
// no longer shows it; the daemon's state readers still call them.
template <class F>
Status ReadObject(Scanner& s, Field f, std::string_view /*type*/, F&& member) {
  return ReadObject(s, f, std::forward<F>(member));
}
template <class F>
Status ReadArray(Scanner& s, Field f, std::string_view /*type*/, bool& was_null, F&& element) {
  return ReadArray(s, f, was_null, std::forward<F>(element));
}
inline Status ReadInt(Scanner& s, Field f, std::int64_t& out, std::int64_t lo, std::int64_t hi,
                      std::string_view /*type*/) {
  return ReadInt(s, f, out, lo, hi);
}

// A list of strings; null empties `out`.
Status ReadStrings(Scanner& s, Field f, std::vector<std::string>& out);
// An object of strings, merged into `out`; null empties it.
Status ReadStringMap(Scanner& s, Field f, std::map<std::string, std::string>& out);

// A generic value (nlohmann::json or ordered_json; objects with ascending keys
// for the former), built from the tokens so that strings get the same decoding
// as record fields. ReadDomFrom continues after the value's first token.
template <class Json>
Result<Json> ReadDomFrom(Scanner& s, const Token& first);

template <class Json>
Result<Json> ReadDom(Scanner& s) {
  HK_TRY_ASSIGN(Token t, s.Next());
  return ReadDomFrom<Json>(s, t);
}

template <class Json>
Result<Json> ReadDomFrom(Scanner& s, const Token& first) {
  switch (first.kind) {
    case TokenKind::kNull:
      return Json(nullptr);
    case TokenKind::kTrue:
      return Json(true);
    case TokenKind::kFalse:
      return Json(false);
    case TokenKind::kString: {
      HK_TRY_ASSIGN(std::string v, jsonraw::Unquote(first.text));
      return Json(std::move(v));
    }
    case TokenKind::kNumber: {
      const char* b = first.text.data();
      const char* e = b + first.text.size();
      std::int64_t i = 0;
      if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) return Json(i);
      std::uint64_t u = 0;
      if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) return Json(u);
      double d = 0;
      auto r = std::from_chars(b, e, d);
      if (r.ec != std::errc() || r.ptr != e)
        return Fail("number " + std::string(first.text) + " is out of range");
      return Json(d);
    }
    case TokenKind::kBeginArray: {
      Json arr = Json::array();
      while (s.More()) {
        HK_TRY_ASSIGN(Json item, ReadDom<Json>(s));
        arr.push_back(std::move(item));
      }
      HK_TRY(s.Next());
      return arr;
    }
    case TokenKind::kBeginObject: {
      Json obj = Json::object();
      while (s.More()) {
        HK_TRY_ASSIGN(std::string key, s.ReadString());
        HK_TRY_ASSIGN(Json item, ReadDom<Json>(s));
        obj[std::move(key)] = std::move(item);
      }
      HK_TRY(s.Next());
      return obj;
    }
    default:
      break;
  }
  return Fail("invalid character " + std::string(first.text) + " looking for beginning of value");
}

// The value of `text`, or null when it is not valid JSON.
template <class Json>
Json DomOf(std::string_view text) {
  Scanner s(text);
  auto v = ReadDom<Json>(s);
  return v ? std::move(*v) : Json(nullptr);
}

// Runs read(s, out) over the whole text and requires nothing but blanks after it.
template <class T, class F>
Result<T> ParseWhole(std::string_view text, F&& read) {
  Scanner s(text);
  T out{};
  HK_TRY(read(s, out));
  HK_TRY(s.Finish());
  return out;
}

}  // namespace hivekit::decode
