/*
 * Gives the store its JSON and file primitives: objects split into raw member texts, those texts
 * written back with a new layout, and removal confined to one root folder. Parse validates a text
 * once and cuts it into members; callers replace or drop single members, and IndentedText passes
 * the rest through a scanner and writer pair token by token. Decoding of a value happens only
 * where a caller asks for it, through SplitArray or DecodeString. RemoveManagedDir is independent
 * of the JSON part and checks a path first as text, then against the folders on disk.
 */
#include "claudeplugin/internal.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>

#include "base/cleanpath.hpp"
#include "base/decode.hpp"
#include "base/jsondepth.hpp"
#include "base/strings.hpp"
#include "fsx/fsx.hpp"
#include "platform/syserror.hpp"

namespace hivekit::claudeplugin::internal {

namespace fs = std::filesystem;
using jsonraw::Scanner;
using jsonraw::Token;
using jsonraw::TokenKind;
using jsonraw::Writer;

// Success passes through unchanged, a missing file's nullopt included. A failure is rebuilt from
// its errno so that its wording does not depend on which system call failed.
Result<std::optional<std::string>> ReadFileIfExists(const fs::path& path) {
  auto text = fsx::ReadFileIfExists(path);
  if (text) return text;
  // Plugin files name every failure after the opening, reading included.
  return Fail(platform::PathError("open", path, platform::ErrnoOf(text.error())));
}

// Here a missing file is an error: the nullopt becomes the same message a failed open would give.
Result<std::string> ReadWholeFile(const fs::path& path) {
  HK_TRY_ASSIGN(auto text, ReadFileIfExists(path));
  if (!text) return Fail(platform::PathError("open", path, ENOENT));
  return std::move(*text);
}

std::string FormatLedgerTime(SystemTime t) {
  const UtcTime u = ToUtc(t);
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", u.Year, u.Month, u.Day, u.Hour, u.Minute,
                 u.Second);
}

// --- RawObject ---

Result<RawObject> RawObject::Parse(std::string_view text, std::string_view what) {
  // Validation comes first because KindOf only tells the kind of value, and the split below relies
  // on well-formed text.
  HK_TRY(jsonraw::Validate(text));
  // Members are written back through a recursive copy of their tokens.
  HK_TRY(jsonraw::CheckDepth(text));
  const TokenKind kind = jsonraw::KindOf(text);
  RawObject out;
  if (kind == TokenKind::kNull) return out;
  if (kind != TokenKind::kBeginObject)
    return decode::Expected(what, "an object", decode::KindName(kind));
  HK_TRY_ASSIGN(auto members, jsonraw::SplitObject(text));
  // Going through Set is what merges repeated keys: {"a":1,"b":2,"a":3} ends as a=3, b=2.
  for (auto& m : members) out.Set(m.key, std::string(m.raw));
  return out;
}

Result<std::vector<std::string_view>> SplitArray(std::string_view raw, std::string_view what) {
  std::vector<std::string_view> out;
  const TokenKind kind = jsonraw::KindOf(raw);
  if (kind == TokenKind::kNull) return out;
  if (kind != TokenKind::kBeginArray)
    return decode::Expected(what, "a list", decode::KindName(kind));
  // The first Next takes the opening bracket and the one after the loop the closing bracket;
  // Finish then refuses trailing text. The elements are views into `raw`, so the caller must keep
  // that text alive while using them.
  Scanner s(raw);
  HK_TRY(s.Next());
  while (s.More()) {
    HK_TRY_ASSIGN(auto element, s.RawValue());
    out.push_back(element);
  }
  HK_TRY(s.Next());
  HK_TRY(s.Finish());
  return out;
}

// The pointer leads into the member list, so a Set that appends or an Erase can invalidate it.
const std::string* RawObject::Find(std::string_view key) const {
  for (const auto& [k, v] : members_)
    if (k == key) return &v;
  return nullptr;
}

void RawObject::Set(std::string_view key, std::string raw) {
  for (auto& [k, v] : members_) {
    if (k == key) {
      v = std::move(raw);
      return;
    }
  }
  members_.emplace_back(std::string(key), std::move(raw));
}

bool RawObject::Erase(std::string_view key) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first == key) {
      members_.erase(it);
      return true;
    }
  }
  return false;
}

// Set keeps keys unique, so no two members compare equal. std::string compares bytes as unsigned,
// which puts keys starting with a non-ASCII character after ASCII ones.
void RawObject::SortByKey() {
  std::stable_sort(members_.begin(), members_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::string RawObject::Compact() const {
  Writer w(JsonStyle::kCompact);
  w.BeginObject();
  for (const auto& [k, v] : members_) {
    w.Key(k);
    w.Raw(v);
  }
  w.EndObject();
  return w.Take();
}

// --- re-indenting raw values ---

namespace {

// A string token's text with the bytes the program's writer always escapes
// turned into escapes; everything else, escapes included, stays as written.
std::string EscapeForWriter(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (size_t i = 0; i < token.size(); ++i) {
    char c = token[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < token.size() && token[i + 1] == '\x80' &&
               (token[i + 2] == '\xA8' || token[i + 2] == '\xA9')) {
      out += token[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // U+2028 and U+2029 take three bytes in UTF-8 (E2 80 A8 and E2 80 A9); two are skipped here
      // and the third by the loop.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Copies the value whose first token `t` has already been taken from the scanner. For an object or
// array it recurses into the children and also consumes the closing token, so the scanner is left
// just behind the value.
Status WriteFrom(Scanner& s, Writer& w, const Token& t) {
  switch (t.kind) {
    case TokenKind::kBeginObject: {
      w.BeginObject();
      while (s.More()) {
        HK_TRY_ASSIGN(auto key, s.ReadString());
        // Keys are decoded and quoted again by the writer, unlike string values, which keep the
        // escapes they were written with.
        w.Key(key);
        HK_TRY_ASSIGN(auto value, s.Next());
        HK_TRY(WriteFrom(s, w, value));
      }
      HK_TRY(s.Next());
      w.EndObject();
      return {};
    }
    case TokenKind::kBeginArray: {
      w.BeginArray();
      while (s.More()) {
        HK_TRY_ASSIGN(auto value, s.Next());
        HK_TRY(WriteFrom(s, w, value));
      }
      HK_TRY(s.Next());
      w.EndArray();
      return {};
    }
    case TokenKind::kString:
      w.Raw(EscapeForWriter(t.text));
      return {};
    case TokenKind::kNumber:
      // The digits are copied as text: 1.0 or a number too large for a double comes out as it went
      // in.
      w.Raw(t.text);
      return {};
    case TokenKind::kTrue:
    case TokenKind::kFalse:
      w.Bool(t.kind == TokenKind::kTrue);
      return {};
    case TokenKind::kNull:
      w.Null();
      return {};
    default:
      return Fail("unexpected token " + std::string(t.text));
  }
}

}  // namespace

Status WriteRaw(Writer& w, std::string_view raw) {
  Scanner s(raw);
  HK_TRY_ASSIGN(auto first, s.Next());
  HK_TRY(WriteFrom(s, w, first));
  // Fails when anything follows the first value, so one raw text cannot bring in a second value.
  return s.Finish();
}

Result<std::string> IndentedText(const RawObject& object) {
  Writer w(JsonStyle::kIndented);
  w.BeginObject();
  for (const auto& [k, v] : object.members()) {
    w.Key(k);
    HK_TRY(WriteRaw(w, v));
  }
  w.EndObject();
  std::string text = w.Take();
  text += '\n';
  return text;
}

std::string QuoteJSON(std::string_view s) {
  std::string out;
  jsonraw::AppendQuoted(out, s);
  return out;
}

Result<std::string> DecodeString(std::string_view raw, std::string_view what) {
  const TokenKind kind = jsonraw::KindOf(raw);
  if (kind == TokenKind::kNull) return std::string();
  if (kind != TokenKind::kString) return decode::Expected(what, "a string", decode::KindName(kind));
  // A raw value may carry blanks around it, which are not part of the string literal.
  return jsonraw::Unquote(TrimSpace(raw));
}

// --- guarded removal ---

Status RemoveManagedDir(const fs::path& root, const fs::path& path) {
  fs::path base = CleanPath(root);
  fs::path target = CleanPath(path);
  // No relative path exists between an absolute and a relative one, so this gets its own error
  // before the comparison.
  if (base.is_absolute() != target.is_absolute())
    return Fail(Sprintf("解析 %s 相对 %s 的路径: Rel: can't make %s relative to %s", target.c_str(),
                        base.c_str(), target.c_str(), base.c_str()));
  fs::path rel = target.lexically_relative(base);
  std::string r = rel.string();
  // With root /m, the path /m/plugins/a gives "plugins/a" and passes, /m gives "." and /x gives
  // "../x", and both are refused. A name that merely starts with two dots, such as "..a", is still
  // inside.
  if (r.empty() || r == "." || r == ".." || r == "/" || rel.is_absolute() || StartsWith(r, "../"))
    return Fail("拒绝删除 Marketplace 目录之外的路径: " + target.string());

  // The path is inside the marketplace by its text; make sure it is by the
  // folders on disk too. A link in between would carry the removal elsewhere.
  fs::path cur = base;
  // The last component is left out on purpose, since it may itself be a link. For plugins/a/1.0
  // the loop looks at plugins and plugins/a.
  auto last = std::prev(rel.end());
  for (auto it = rel.begin(); it != last; ++it) {
    cur /= *it;
    std::error_code ec;
    auto st = fs::symlink_status(cur, ec);
    if (ec) break;  // the removal below reports what is wrong
    if (st.type() == fs::file_type::not_found) return {};  // nothing there to remove
    if (st.type() == fs::file_type::symlink)
      return Fail("拒绝删除 Marketplace 目录之外的路径: " + target.string());
  }

  std::error_code ec;
  // remove_all does not follow links, so a final link goes without its destination being touched.
  // A path that does not exist is no error, so a repeated removal succeeds.
  fs::remove_all(target, ec);
  if (ec) return Wrap("删除 " + target.string(), platform::PathError("unlinkat", target, ec));
  return {};
}

}  // namespace hivekit::claudeplugin::internal
