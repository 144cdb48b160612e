#include "base/json.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace hivekit {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the front of s, or 0 when the first
// byte does not start one. Same acceptance as Go's utf8.DecodeRuneInString:
// no overlong forms, no surrogates, nothing above U+10FFFF.
size_t ValidSequenceLength(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len || byte(1) < lo || byte(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return len;
}

// ASCII bytes that are copied as they are.
constexpr bool IsPlainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void WriteString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && IsPlainAscii(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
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
        default:  // other control characters and < > &
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    size_t len = ValidSequenceLength(s.substr(i));
    if (len == 0) {
      // Each byte that does not start a valid sequence stands for one U+FFFD.
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, len);
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += len;
  }
  out += '"';
}

// Go's float64 form: the shortest digits that read back to the same value,
// plain notation from 1e-6 up to 1e21, exponent notation outside with a
// negative exponent's leading zero dropped (1e-07 becomes 1e-7).
Status WriteDouble(std::string& out, double d) {
  if (std::isnan(d)) return Fail("json: unsupported value: NaN");
  if (std::isinf(d))
    return Fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  char buf[64];
  double a = std::fabs(d);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, r.ptr);
  size_t n = text.size();
  if (exp && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0')
    text.erase(n - 2, 1);
  out += text;
  return {};
}

template <class Json>
class Writer {
 public:
  explicit Writer(bool indent) : indent_(indent) {}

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
        WriteString(out_, v.template get_ref<const std::string&>());
        return {};
      case T::array: {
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
          if (auto s = Write(item, depth + 1); !s) return s;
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
          WriteString(out_, it.key());
          out_ += indent_ ? ": " : ":";
          if (auto s = Write(it.value(), depth + 1); !s) return s;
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
  Writer<Json> w(style == JsonStyle::kIndented);
  if (auto s = w.Write(v, 0); !s) return std::unexpected(s.error());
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
