/*
 * Reads scalars, string lists and string maps from a token scanner into C++ variables. Each scalar
 * reader takes one token, checks its kind and turns a wrong one into a mismatch error worded for
 * the given field. The list and map readers run the header's templates with ReadString for each
 * element. A failed read leaves its target as it was, except that a map keeps the entries merged
 * before the failure.
 */
#include "base/decode.hpp"

#include <climits>

namespace hivekit::decode {

std::string_view KindName(TokenKind k) {
  switch (k) {
    case TokenKind::kBeginObject:
      return "object";
    case TokenKind::kBeginArray:
      return "array";
    case TokenKind::kString:
      return "string";
    case TokenKind::kNumber:
      return "number";
    case TokenKind::kTrue:
    case TokenKind::kFalse:
      return "bool";
    default:
      return "null";
  }
}

std::unexpected<Error> Mismatch(std::string_view found, Field f, std::string_view type) {
  std::string where = f.record.empty()
                          ? std::string("Go value")
                          : "Go struct field " + std::string(f.record) + "." + std::string(f.key);
  return Fail("json: cannot unmarshal " + std::string(found) + " into " + where + " of type " +
              std::string(type));
}

Status ReadString(Scanner& s, Field f, std::string& out) {
  HK_TRY_ASSIGN(Token t, s.Next());
  if (t.kind == TokenKind::kNull) return {};
  if (t.kind != TokenKind::kString) return Mismatch(KindName(t.kind), f, "string");
  // A plain token has no escapes and no bytes above ASCII, so dropping the two quotes is all the
  // decoding it needs.
  if (t.plain) {
    out.assign(t.text.substr(1, t.text.size() - 2));
    return {};
  }
  HK_TRY_ASSIGN(out, jsonraw::Unquote(t.text));
  return {};
}

Status ReadBool(Scanner& s, Field f, bool& out) {
  HK_TRY_ASSIGN(Token t, s.Next());
  if (t.kind == TokenKind::kNull) return {};
  if (t.kind != TokenKind::kTrue && t.kind != TokenKind::kFalse)
    return Mismatch(KindName(t.kind), f, "bool");
  out = t.kind == TokenKind::kTrue;
  return {};
}

Status ReadOptBool(Scanner& s, Field f, std::optional<bool>& out) {
  HK_TRY_ASSIGN(Token t, s.Next());
  if (t.kind == TokenKind::kNull) {
    out.reset();
    return {};
  }
  if (t.kind != TokenKind::kTrue && t.kind != TokenKind::kFalse)
    return Mismatch(KindName(t.kind), f, "bool");
  out = t.kind == TokenKind::kTrue;
  return {};
}

Status ReadInt(Scanner& s, Field f, std::int64_t& out, std::int64_t lo, std::int64_t hi,
               std::string_view type) {
  HK_TRY_ASSIGN(Token t, s.Next());
  if (t.kind == TokenKind::kNull) return {};
  if (t.kind != TokenKind::kNumber) return Mismatch(KindName(t.kind), f, type);
  std::int64_t v = 0;
  auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
  // from_chars stops at the first character it cannot use, so the pointer test is what rejects
  // "1.5" and "1e3", which both begin with a valid integer.
  if (r.ec != std::errc() || r.ptr != t.text.data() + t.text.size() || v < lo || v > hi)
    return Mismatch("number " + std::string(t.text), f, type);
  out = v;
  return {};
}

Status ReadInt64(Scanner& s, Field f, std::int64_t& out) {
  return ReadInt(s, f, out, INT64_MIN, INT64_MAX, "int64");
}

Status ReadStrings(Scanner& s, Field f, std::vector<std::string>& out) {
  bool was_null = false;
  std::vector<std::string> items;
  HK_TRY(ReadArray(s, f, "[]string", was_null, [&]() -> Status {
    items.emplace_back();
    // A null element leaves the new string empty: ["a",null] gives "a" and "".
    return ReadString(s, f, items.back());
  }));
  // After a null list `items` is still empty, so this move is what clears `out`.
  out = std::move(items);
  return {};
}

Status ReadStringMap(Scanner& s, Field f, std::map<std::string, std::string>& out) {
  bool was_null = false;
  HK_TRY(ReadMap(s, f, "map[string]string", was_null, [&](std::string key) -> Status {
    std::string value;
    HK_TRY(ReadString(s, f, value));
    // A repeated key takes its last value, also over an entry that `out` held before the call.
    out.insert_or_assign(std::move(key), std::move(value));
    return {};
  }));
  if (was_null) out.clear();
  return {};
}

}  // namespace hivekit::decode
