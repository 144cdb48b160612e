/*
 * Rewrites single members of a JSON object without decoding the other values. The text is split
 * into key and raw value pairs, one pair is swapped or appended, and the pairs are joined again as
 * an indented object. Values travel as raw text and only their whitespace changes, so number
 * spellings and string escapes survive. The two helpers at the end produce values and paths in the
 * form the manifest expects.
 */
#include "cli/commands/publish/manifest.hpp"

#include <filesystem>

#include "base/json.hpp"
#include "base/jsonraw.hpp"

namespace hivekit::cli::publish {

namespace {

using jsonraw::TokenKind;

void NewLine(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

// Re-indents one value that stands at `base` levels of indentation, the way an
// indenting JSON writer lays out a value it was handed as raw text: tokens are
// copied unchanged, empty containers stay "{}" and "[]".
Result<std::string> Reindent(std::string_view raw, std::size_t base) {
  struct Frame {
    bool object;
    int count = 0;
    bool want_value = false;  // objects: the key has been written
  };
  // One frame per open container, so base plus the stack's size is the indentation of the next
  // line. With base 1, {"a":[1,2]} puts "a" at 4 blanks, the numbers at 6 and the final brace at
  // 2.
  std::vector<Frame> stack;
  std::string out;
  jsonraw::Scanner scan(raw);
  // A scalar never pushes a frame, so the loop ends after its single token; a container ends it
  // when its last frame is popped.
  do {
    HK_TRY_ASSIGN(auto tok, scan.Next());
    if (tok.kind == TokenKind::kEndObject || tok.kind == TokenKind::kEndArray) {
      // Popped before the line break, so that the closing bracket lines up with the line that
      // opened it.
      stack.pop_back();
      NewLine(out, base + stack.size());
      out += tok.text;
      continue;
    }
    if (!stack.empty()) {
      Frame& top = stack.back();
      // Inside an object, tokens alternate between key and value; the comma is counted at the key,
      // so the value adds none.
      if (top.object && !top.want_value) {
        if (top.count++ > 0) out += ',';
        NewLine(out, base + stack.size());
        out += tok.text;
        out += ": ";
        top.want_value = true;
        continue;
      }
      if (top.object) {
        top.want_value = false;
      } else {
        if (top.count++ > 0) out += ',';
        NewLine(out, base + stack.size());
      }
    }
    if (tok.kind == TokenKind::kBeginObject || tok.kind == TokenKind::kBeginArray) {
      bool object = tok.kind == TokenKind::kBeginObject;
      char close = object ? '}' : ']';
      // The closing token is consumed here and no frame is pushed, otherwise the bracket would
      // land on a line of its own.
      if (scan.Peek() == close) {
        HK_TRY(scan.Next());
        out += object ? "{}" : "[]";
        continue;
      }
      out += tok.text;
      stack.push_back(Frame{object});
      continue;
    }
    out += tok.text;
  } while (!stack.empty());
  return out;
}

}  // namespace

Result<std::vector<OrderedField>> ParseTopLevelObject(std::string_view text) {
  jsonraw::Scanner scan(text);
  HK_TRY_ASSIGN(auto first, scan.Next());
  if (first.kind != TokenKind::kBeginObject) return Fail("plugin.json 顶层必须是 JSON object");
  std::vector<OrderedField> fields;
  for (;;) {
    char c = scan.Peek();
    if (c == '}' || c == ']') break;
    HK_TRY_ASSIGN(auto key, scan.Next());
    if (key.kind != TokenKind::kString) return Fail("plugin.json 顶层 key 不是字符串");
    // Keys are held unescaped, so a lookup matches however the file spells them; writing quotes
    // them again.
    HK_TRY_ASSIGN(auto name, jsonraw::Unquote(key.text));
    HK_TRY_ASSIGN(auto raw, scan.RawValue());
    fields.push_back(OrderedField{std::move(name), std::string(raw)});
  }
  return fields;
}

std::string MarshalOrderedObject(const std::vector<OrderedField>& fields) {
  std::string out = "{\n";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    out += "  ";
    jsonraw::AppendQuoted(out, fields[i].Key);
    out += ": ";
    // The raw values were read by the scanner, so they re-indent cleanly; the
    // fallback only guards a value that was put in by hand.
    auto value = Reindent(fields[i].Raw, 1);
    out += value ? *value : fields[i].Raw;
    if (i + 1 < fields.size()) out += ',';
    out += '\n';
  }
  out += "}\n";
  return out;
}

Result<std::string> UpdateTopLevelField(std::string_view text, std::string_view key,
                                        const model::ordered_json& value) {
  // Compact is enough, since the value is indented along with the others when the object is
  // written.
  auto encoded = EncodeJSON(value, JsonStyle::kCompact);
  if (!encoded) return Wrap("marshal " + std::string(key), encoded.error());
  HK_TRY_ASSIGN(auto fields, ParseTopLevelObject(text));
  bool replaced = false;
  for (OrderedField& f : fields) {
    if (f.Key == key) {
      f.Raw = *encoded;
      replaced = true;
      break;
    }
  }
  if (!replaced) fields.push_back(OrderedField{std::string(key), *encoded});
  return MarshalOrderedObject(fields);
}

model::ordered_json AuthorValue(const model::Author& author) {
  model::ordered_json v{{"name", author.Name}};
  if (!author.Email.empty()) v["email"] = author.Email;
  if (!author.URL.empty()) v["url"] = author.URL;
  return v;
}

std::string ExplicitRelPath(std::string_view path) {
  // A leading dot alone does not count as explicit: ".hidden/a" becomes "./.hidden/a", while
  // "../a" stays.
  if (path.empty() || path.starts_with("./") || path.starts_with("../") || path.starts_with("${") ||
      path.starts_with("~") || std::filesystem::path(path).is_absolute())
    return std::string(path);
  return "./" + std::string(path);
}

}  // namespace hivekit::cli::publish
