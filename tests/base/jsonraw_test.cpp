#include "base/jsonraw.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "base/jsondepth.hpp"

namespace hivekit::jsonraw {
namespace {

TEST(JsonRawTest, SplitObjectKeepsOrderDuplicatesAndValueBytes) {
  const std::string text =
      "{ \"z\" : [ 1,2 ] ,\"a\":{\"k\" :\"v\\u0041\"}, \"z\": 1.50e+1, \"k\\u00e9\": null }";
  auto members = SplitObject(text);
  ASSERT_TRUE(members) << members.error().message();
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ((*members)[0].key, "z");
  EXPECT_EQ((*members)[0].raw, "[ 1,2 ]");
  EXPECT_EQ((*members)[1].key, "a");
  EXPECT_EQ((*members)[1].raw, "{\"k\" :\"v\\u0041\"}");
  EXPECT_EQ((*members)[2].raw, "1.50e+1");
  EXPECT_EQ((*members)[3].key, "k\xC3\xA9");
  EXPECT_EQ((*members)[3].raw, "null");
}

TEST(JsonRawTest, SyntaxErrorsUseTheUsualTexts) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[x]", "invalid character 'x' looking for beginning of value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"[tru]", "invalid character ']' in literal true (expecting 'e')"},
      {"[01]", "invalid character '1' after array element"},
      {"[-]", "invalid character ']' in numeric literal"},
      {"\"a\\x\"", "invalid character 'x' in string escape code"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto st = Validate(c.text);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().message(), c.error) << c.text;
  }
  EXPECT_EQ(Validate(std::string(10001, '[')).error().message(),
            "invalid character '[' exceeded max depth");
  for (auto ok : {"0", " -1.5E-3 ", "[]", "{}", "[[],{}]", "\"\\ud83d\\ude00\"", "null"})
    EXPECT_TRUE(Validate(ok)) << ok;
}

// A tree parser is only ever handed text that passed this count, so brackets
// inside strings must not count and an escaped quote must not end a string.
TEST(JsonRawTest, CheckDepthCountsNestingOutsideStrings) {
  const std::string deep = std::string(4, '[') + std::string(4, ']');
  const struct {
    std::string text;
    std::size_t limit;
    bool ok;
  } cases[] = {
      {deep, 4, true},
      {deep, 3, false},
      {"{\"a\":[{\"b\":{}}]}", 4, true},
      {"{\"a\":[{\"b\":{}}]}", 3, false},
      {"[\"[[[[[[\"]", 1, true},       // brackets inside a string
      {"[\"\\\"[[[[\"]", 1, true},     // an escaped quote keeps the string open
      {"[\"\\\\\", [[]]]", 2, false},  // an escaped backslash does not
      {"[][][][][]", 1, true},         // siblings, not nesting
      {"]]]][[[[", 3, false},          // stray closers do not buy depth
      {"\"[[[[", 1, true},             // an unterminated string hides the rest
  };
  for (const auto& c : cases) {
    auto st = CheckDepth(c.text, c.limit);
    EXPECT_EQ(bool(st), c.ok) << c.text << " limit " << c.limit;
    if (!st) {
      // The scanner's words, naming the bracket that went too deep.
      const std::string& m = st.error().message();
      EXPECT_TRUE(m == "invalid character '[' exceeded max depth" ||
                  m == "invalid character '{' exceeded max depth")
          << m;
    }
  }
  EXPECT_FALSE(CheckDepth("{\"a\":" + std::string(kMaxTreeDepth, '[')));
  EXPECT_TRUE(CheckDepth(std::string(kMaxTreeDepth, '[')));
}

TEST(JsonRawTest, UnquoteDecodesEscapesAndReplacesBrokenText) {
  const struct {
    const char* token;
    const char* want;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\n\t")", "a\"b\\c/d\n\t"},
      {R"("\u00e9\u4e2d")", "\xC3\xA9\xE4\xB8\xAD"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},  // lone high surrogate
      {"\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},  // invalid UTF-8 byte
  };
  for (const auto& c : cases) {
    auto v = Unquote(c.token);
    ASSERT_TRUE(v) << c.token;
    EXPECT_EQ(*v, c.want) << c.token;
  }
}

TEST(JsonRawTest, QuotesLikeTheProgramsOtherTools) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\\n\r\t\b\f\x01", R"("q\"\\\n\r\t\b\f\u0001")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xE4\xB8\xAD", "\"\xE4\xB8\xAD\""},
      {"x\xC0y", R"("x\ufffdy")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonRawTest, WriterIndentsAndWritesEmptyContainersShort) {
  for (JsonStyle style : {JsonStyle::kCompact, JsonStyle::kIndented}) {
    Writer w(style);
    w.BeginObject();
    w.Key("a");
    w.BeginArray();
    w.Int(-3);
    w.Bool(true);
    w.Null();
    w.EndArray();
    w.Key("e");
    w.BeginObject();
    w.EndObject();
    w.Key("l");
    w.BeginArray();
    w.EndArray();
    w.Key("r");
    w.Raw("[ 1 ]");
    w.EndObject();
    if (style == JsonStyle::kIndented) {
      EXPECT_EQ(w.Take(),
                "{\n  \"a\": [\n    -3,\n    true,\n    null\n  ],\n  \"e\": {},\n  \"l\": [],\n"
                "  \"r\": [ 1 ]\n}");
    } else {
      EXPECT_EQ(w.Take(), R"({"a":[-3,true,null],"e":{},"l":[],"r":[ 1 ]})");
    }
  }
}

// A value carried over from someone else's file keeps its bytes; only the blanks
// between tokens follow the output's layout.
TEST(JsonRawTest, WriterReindentsRawValuesKeepingTheirTokens) {
  Writer w(JsonStyle::kIndented);
  w.BeginObject();
  w.Key("k");
  ASSERT_TRUE(w.Reindented(
      " {\"n\" : [18446744073709551616, 2.5e-400 ,{}], \"s\":\"\\u003c\\u00e9\", \"e\": [ ]} "));
  w.Key("x");
  ASSERT_TRUE(w.Reindented("1E400"));
  w.EndObject();
  EXPECT_EQ(w.Take(),
            "{\n  \"k\": {\n    \"n\": [\n      18446744073709551616,\n      2.5e-400,\n      {}\n"
            "    ],\n    \"s\": \"\\u003c\\u00e9\",\n    \"e\": []\n  },\n  \"x\": 1E400\n}");
  EXPECT_FALSE(Writer(JsonStyle::kIndented).Reindented("[1,"));
}

TEST(JsonRawTest, ScannerSkipsAndReadsRawValuesInPlace) {
  Scanner s(R"([ {"a":[1,{"b":2}]} , "x" ])");
  ASSERT_EQ(s.Next()->kind, TokenKind::kBeginArray);
  auto raw = s.RawValue();
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, R"({"a":[1,{"b":2}]})");
  EXPECT_TRUE(s.More());
  EXPECT_EQ(*s.ReadString(), "x");
  EXPECT_FALSE(s.More());
  EXPECT_EQ(s.Next()->kind, TokenKind::kEndArray);
  EXPECT_TRUE(s.Finish());
}

// A byte that ends a string's plain run (a quote, an escape, a control byte,
// a byte above ASCII) is found at any offset from the opening quote and any
// distance from the end of the input.
TEST(JsonRawTest, ScannerFindsEveryStopByteAtEveryOffset) {
  for (std::size_t len = 0; len < 20; ++len) {
    for (std::size_t at = 0; at <= len; ++at) {
      std::string body(len, 'a');
      auto scan = [](const std::string& text) {
        Scanner s(text);
        Token t;
        bool ok = s.Next(t);
        return std::tuple(ok, std::string(t.text), t.plain,
                          ok ? std::string() : s.LastError().message());
      };
      const std::string plain = "\"" + body + "\"";
      EXPECT_EQ(scan(plain), std::tuple(true, plain, true, std::string()));
      if (at == len) continue;

      std::string escaped = body;
      escaped.replace(at, 1, "\\\"");
      EXPECT_EQ(scan("\"" + escaped + "\""),
                std::tuple(true, "\"" + escaped + "\"", false, std::string()))
          << len << " " << at;

      std::string high = body;
      high.replace(at, 1, "\xC3\xA9");
      EXPECT_EQ(scan("\"" + high + "\""),
                std::tuple(true, "\"" + high + "\"", false, std::string()))
          << len << " " << at;

      std::string control = body;
      control[at] = '\t';
      EXPECT_EQ(std::get<3>(scan("\"" + control + "\"")),
                "invalid character '\\t' in string literal")
          << len << " " << at;

      // Past a byte above ASCII the search goes on for the other stop bytes.
      EXPECT_EQ(std::get<3>(scan("\"\xC3\xA9" + body.substr(0, at) + "\t\"")),
                "invalid character '\\t' in string literal")
          << len << " " << at;

      // Cut short: the closing quote never comes.
      EXPECT_EQ(std::get<3>(scan("\"" + body.substr(0, at))), "unexpected end of JSON input");
    }
  }
}

}  // namespace
}  // namespace hivekit::jsonraw
