/*
 * Turns a nlohmann value into JSON text by walking the tree recursively and appending to one
 * string. Both EncodeJSON overloads go through Encode, which runs a fresh Writer and takes its
 * text only when the whole walk succeeded, so a failure deep in the tree yields the error and no
 * partial text. Strings and keys are escaped by jsonraw::AppendQuoted.
 */
#include "base/json.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include "base/jsonraw.hpp"

namespace hivekit {
namespace {

// Go's float64 form: the shortest digits that read back to the same value,
// plain notation from 1e-6 up to 1e21, exponent notation outside with a
// negative exponent's leading zero dropped (1e-07 becomes 1e-7).
Status WriteDouble(std::string& out, double d) {
  if (std::isnan(d)) return Fail("json: unsupported value: NaN");
  if (std::isinf(d))
    return Fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  char buf[64];
  double a = std::fabs(d);
  // Zero is kept out of the small-number test, which would otherwise print it as 0e+00.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision argument to_chars gives the shortest text that reads back, so 1.0 comes
  // out as 1.
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, r.ptr);
  size_t n = text.size();
  // to_chars writes at least two exponent digits. 1e-07 ends in e-07 and loses the 0; 1e-10 and
  // 1e+21 fail the test and stay as they are.
  if (exp && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0')
    text.erase(n - 2, 1);
  out += text;
  return {};
}

template <class Json>
class Writer {
 public:
  explicit Writer(JsonStyle style) : indent_(style == JsonStyle::kIndented) {}

  // depth counts the containers around v: members are indented at depth + 1, the closing bracket
  // at depth. Each level of nesting costs one level of recursion.
  Status Write(const Json& v, int depth) {
    using T = nlohmann::detail::value_t;
    switch (v.type()) {
      case T::null:
        out_ += "null";
        return {};
      case T::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return {};
      case T::number_integer:
        out_ += std::to_string(v.template get<std::int64_t>());
        return {};
      case T::number_unsigned:
        out_ += std::to_string(v.template get<std::uint64_t>());
        return {};
      case T::number_float:
        return WriteDouble(out_, v.template get<double>());
      case T::string:
        jsonraw::AppendQuoted(out_, v.template get_ref<const std::string&>());
        return {};
      case T::array: {
        // An empty container returns early, or the NewLine before the bracket would split it over
        // two lines.
        if (v.empty()) {
          out_ += "[]";
          return {};
        }
        out_ += '[';
        bool first = true;
        for (const auto& item : v) {
          if (!first) out_ += ',';
          first = false;
          NewLine(depth + 1);
          HK_TRY(Write(item, depth + 1));
        }
        NewLine(depth);
        out_ += ']';
        return {};
      }
      case T::object: {
        if (v.empty()) {
          out_ += "{}";
          return {};
        }
        out_ += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out_ += ',';
          first = false;
          NewLine(depth + 1);
          jsonraw::AppendQuoted(out_, it.key());
          out_ += indent_ ? ": " : ":";
          HK_TRY(Write(it.value(), depth + 1));
        }
        NewLine(depth);
        out_ += '}';
        return {};
      }
      case T::binary:
        return Fail("json: unsupported type: binary");
      case T::discarded:
        break;
    }
    return Fail("json: unsupported value: discarded");
  }

  // Moves the text out, so call it once, after Write has succeeded.
  std::string Take() { return std::move(out_); }

 private:
  void NewLine(int depth) {
    if (!indent_) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }

  bool indent_;
  std::string out_;
};

template <class Json>
Result<std::string> Encode(const Json& v, JsonStyle style) {
  Writer<Json> w(style);
  HK_TRY(w.Write(v, 0));
  return w.Take();
}

}  // namespace

Result<std::string> EncodeJSON(const nlohmann::ordered_json& v, JsonStyle style) {
  return Encode(v, style);
}

Result<std::string> EncodeJSON(const nlohmann::json& v, JsonStyle style) {
  return Encode(v, style);
}

}  // namespace hivekit
