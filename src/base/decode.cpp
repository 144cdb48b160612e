#include "base/decode.hpp"

#include <climits>

#include "base/strings.hpp"

namespace hivekit::decode {

std::string_view KindName(TokenKind k) {
  switch (k) {
    case TokenKind::kBeginObject:
      return "an object";
    case TokenKind::kBeginArray:
      return "a list";
    case TokenKind::kString:
      return "a string";
    case TokenKind::kNumber:
      return "a number";
    case TokenKind::kTrue:
    case TokenKind::kFalse:
      return "a boolean";
    default:
      return "null";
  }
}

std::unexpected<Error> Expected(std::string_view what, std::string_view want,
                                std::string_view found) {
  std::string text = what.empty() ? std::string() : std::string(what) + ": ";
  return Fail(text + "expected " + std::string(want) + ", found " + std::string(found));
}

std::unexpected<Error> Mismatch(std::string_view found, Field f, std::string_view want) {
  std::string what;
  if (!f.key.empty()) {
    what = "\"" + std::string(f.key) + "\"";
    if (!f.record.empty()) what += " of " + std::string(f.record);
  }
  return Expected(what, want, found);
}

namespace {

// A string token's value into `out`.
Status Assign(const Token& t, std::string& out) {
  if (t.plain) {
    out.assign(t.text.substr(1, t.text.size() - 2));
    return {};
  }
  HK_TRY_ASSIGN(out, jsonraw::Unquote(t.text));
  return {};
}

// One string of a list or object of strings into `out` (null leaves it):
// anything else is "<container> holding <kind>" where `want` was expected.
Status ReadItem(Scanner& s, Field f, std::string& out, std::string_view container,
                std::string_view want) {
  HK_TRY_ASSIGN(Token t, s.Next());
  if (t.kind == TokenKind::kNull) return {};
  if (t.kind != TokenKind::kString)
    return Mismatch(std::string(container) + " holding " + std::string(KindName(t.kind)), f, want);
  return Assign(t, out);
}

}  // namespace

Status ReadString(Scanner& s, Field f, std::string& out) {
  HK_TRY_ASSIGN(Token t, s.Next());
  if (t.kind == TokenKind::kNull) return {};
  if (t.kind != TokenKind::kString) return Mismatch(KindName(t.kind), f, "a string");
  return Assign(t, out);
}

Status ReadBool(Scanner& s, Field f, bool& out) {
  HK_TRY_ASSIGN(Token t, s.Next());
  if (t.kind == TokenKind::kNull) return {};
  if (t.kind != TokenKind::kTrue && t.kind != TokenKind::kFalse)
    return Mismatch(KindName(t.kind), f, "true or false");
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
    return Mismatch(KindName(t.kind), f, "true or false");
  out = t.kind == TokenKind::kTrue;
  return {};
}

Status ReadInt(Scanner& s, Field f, std::int64_t& out, std::int64_t lo, std::int64_t hi) {
  HK_TRY_ASSIGN(Token t, s.Next());
  if (t.kind == TokenKind::kNull) return {};
  if (t.kind != TokenKind::kNumber) return Mismatch(KindName(t.kind), f, "an integer");
  std::int64_t v = 0;
  const char* end = t.text.data() + t.text.size();
  auto r = std::from_chars(t.text.data(), end, v);
  // A fraction or an exponent is no integer; digits alone may be out of range.
  if (r.ptr != end || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range))
    return Mismatch(t.text, f, "an integer");
  if (r.ec != std::errc() || v < lo || v > hi)
    return Mismatch(t.text, f,
                    Sprintf("an integer from %lld to %lld", static_cast<long long>(lo),
                            static_cast<long long>(hi)));
  out = v;
  return {};
}

Status ReadInt64(Scanner& s, Field f, std::int64_t& out) {
  return ReadInt(s, f, out, INT64_MIN, INT64_MAX);
}

Status ReadStrings(Scanner& s, Field f, std::vector<std::string>& out) {
  bool was_null = false;
  std::vector<std::string> items;
  HK_TRY(ReadArray(s, f, was_null, [&]() -> Status {
    return ReadItem(s, f, items.emplace_back(), "a list", "a list of strings");
  }));
  out = std::move(items);
  return {};
}

Status ReadStringMap(Scanner& s, Field f, std::map<std::string, std::string>& out) {
  bool was_null = false;
  HK_TRY(ReadMap(s, f, was_null, [&](std::string key) -> Status {
    std::string value;
    HK_TRY(ReadItem(s, f, value, "an object", "an object of strings"));
    out.insert_or_assign(std::move(key), std::move(value));
    return {};
  }));
  if (was_null) out.clear();
  return {};
}

}  // namespace hivekit::decode
