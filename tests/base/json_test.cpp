/*
 * Fixes the exact text EncodeJSON produces for strings, numbers, layout and key order, and its
 * refusal of numbers JSON cannot express. Most cases go through Compact and are compared as whole
 * strings, because an equal parsed value would hide a difference in escaping or number form.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace hivekit {
namespace {

using ojson = nlohmann::ordered_json;

// A failed encoding is recorded and gives an empty string, so the calling loop can go on to its
// next case.
std::string Compact(const ojson& v) {
  auto r = EncodeJSON(v, JsonStyle::kCompact);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::string();
}

TEST(EncodeJSONTest, StringsEscapeLikeGo) {
  // The control character row passes a length of 4, because its first byte is NUL and would
  // otherwise end the text. DEL (0x7f) is left as it is, unlike the controls below 0x20.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain 中文 ✔", "\"plain 中文 ✔\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      // A valid U+FFFD stays as is; every byte of a broken sequence becomes \ufffd.
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"a\xFFz", R"("a\ufffdz")"},
      {"\xE4\xB8", R"("\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong "/"
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compact(c.in), c.want) << c.in;
    // Keys go through the same escaping.
    EXPECT_EQ(Compact(ojson{{c.in, 1}}), "{" + c.want + ":1}") << c.in;
  }
}

TEST(EncodeJSONTest, NumbersInGoForm) {
  // Decimals are written out from 1e-6 up to but not including 1e21, and with an exponent outside
  // that range: 1e20 gives 21 digits, 1e21 gives "1e+21". Whole doubles lose their fraction,
  // negative zero keeps its sign, and the unsigned maximum must not pass through a signed type.
  struct Case {
    ojson in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-42, "-42"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {1.0, "1"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(Compact(c.in), c.want) << c.in.dump();
}

TEST(EncodeJSONTest, IndentedLayout) {
  // "z" comes before "a" on purpose: ordered_json keeps insertion order, and the encoder must not
  // sort it. Empty objects and arrays stay on one line even when indented.
  ojson v = {{"z", nullptr},
             {"a", {1, true, "x"}},
             {"empty", ojson::object()},
             {"none", ojson::array()},
             {"nested", {{"k", ojson::array({ojson::object()})}}}};
  auto r = EncodeJSON(v, JsonStyle::kIndented);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({
  "z": null,
  "a": [
    1,
    true,
    "x"
  ],
  "empty": {},
  "none": [],
  "nested": {
    "k": [
      {}
    ]
  }
})");
  EXPECT_EQ(Compact(v), R"({"z":null,"a":[1,true,"x"],"empty":{},"none":[],"nested":{"k":[{}]}})");
  EXPECT_EQ(*EncodeJSON(ojson::array(), JsonStyle::kIndented), "[]");
}

TEST(EncodeJSONTest, SortedMapKeysInByteOrder) {
  // Plain nlohmann::json sorts its keys by byte: B is 0x42, a is 0x61, b is 0x62, and é starts
  // with 0xC3.
  nlohmann::json v = {{"b", 1}, {"B", 2}, {"a", 3}, {"é", 4}};
  EXPECT_EQ(*EncodeJSON(v, JsonStyle::kCompact), "{\"B\":2,\"a\":3,\"b\":1,\"é\":4}");
}

TEST(EncodeJSONTest, FailsOnNonFiniteAnywhere) {
  struct Case {
    double d;
    std::string want;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    // The number sits in an array inside an object, so the failure has to travel up from a nested
    // value. The library's own dump would write null here and hide the loss.
    auto r = EncodeJSON(ojson{{"data", {1, c.d}}}, JsonStyle::kIndented);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace hivekit
