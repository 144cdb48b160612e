/*
 * Checks the decode helpers through one sample record: Parse runs ReadSample over a whole JSON
 * text, and the tests look at either the filled record or the exact error message. Two of the
 * record's members start non-empty, so that an absent member, a null and a merged value leave
 * different results. Half and Quarter drive the propagation macros instead and count how far they
 * got.
 */
#include "base/decode.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace hivekit::decode {
namespace {

// A record of the shape every state file has: scalars, a list and a map.
struct Sample {
  std::string Name;
  std::int64_t Count = 0;
  bool On = false;
  // The default tells the cases apart: a text without "tags" leaves this entry, a null empties the
  // list.
  std::vector<std::string> Tags{"kept-unless-null"};
  std::map<std::string, std::string> Env{{"OLD", "1"}};
};

Status ReadSample(Scanner& s, Sample& v) {
  constexpr std::string_view r = "a sample";
  // An unknown member's value still has to be consumed, or the scanner would stand on it when the
  // next key is due.
  return ReadObject(s, {}, [&](std::string_view key) -> Status {
    if (key == "name") return ReadString(s, {r, "name"}, v.Name);
    if (key == "count") return ReadInt64(s, {r, "count"}, v.Count);
    if (key == "on") return ReadBool(s, {r, "on"}, v.On);
    if (key == "tags") return ReadStrings(s, {r, "tags"}, v.Tags);
    if (key == "env") return ReadStringMap(s, {r, "env"}, v.Env);
    return s.SkipValue();
  });
}

Result<Sample> Parse(std::string_view text) { return ParseWhole<Sample>(text, ReadSample); }

TEST(DecodeTest, ReadsMembersSkipsUnknownAndTreatsNullByKind) {
  // The escaped key decodes to "name" before it is compared, and "env" adds to the map, so OLD
  // survives beside NEW.
  auto v = Parse(R"({"n\u0061me":"a\"b","count":7,"extra":{"x":[1]},"on":true,
                     "env":{"NEW":"2"},"name2":null,"tags":null})");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Name, "a\"b");
  EXPECT_EQ(v->Count, 7);
  EXPECT_TRUE(v->On);
  EXPECT_TRUE(v->Tags.empty());
  EXPECT_EQ(v->Env, (std::map<std::string, std::string>{{"NEW", "2"}, {"OLD", "1"}}));

  // A null empties the map, where an object only added to it; "tags" is absent here and keeps its
  // default.
  auto nulls = Parse(R"({"name":null,"env":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->Name, "");
  EXPECT_TRUE(nulls->Env.empty());
  EXPECT_EQ(nulls->Tags, std::vector<std::string>{"kept-unless-null"});
}

TEST(DecodeTest, MismatchesNameTheMemberAndTheKinds) {
  // Integers are judged by their spelling: 1e3 is refused although its value is whole, and
  // 9223372036854775808 is one past the largest 64-bit value. Syntax errors name no member.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"name":1})", "\"name\" of a sample: expected a string, found a number"},
      {R"({"count":1.5})", "\"count\" of a sample: expected an integer, found 1.5"},
      {R"({"count":1e3})", "\"count\" of a sample: expected an integer, found 1e3"},
      {R"({"count":9223372036854775808})",
       "\"count\" of a sample: expected an integer from -9223372036854775808 to "
       "9223372036854775807, found 9223372036854775808"},
      {R"({"on":"yes"})", "\"on\" of a sample: expected true or false, found a string"},
      {R"({"tags":{}})", "\"tags\" of a sample: expected a list, found an object"},
      {R"({"tags":["a",2]})",
       "\"tags\" of a sample: expected a list of strings, found a list holding a number"},
      {R"({"env":[]})", "\"env\" of a sample: expected an object, found a list"},
      {R"({"env":{"A":true}})",
       "\"env\" of a sample: expected an object of strings, found an object holding a boolean"},
      {"[]", "expected an object, found a list"},
      {"{} x", "invalid character 'x' after top-level value"},
      {R"({"tags":["a",]})", "invalid character ']' looking for beginning of value"},
      {R"({"name":"a",})", "invalid character '}' looking for beginning of object key string"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message(), c.error) << c.text;
  }
}

Result<int> Half(int n) {
  if (n % 2 != 0) return Fail("odd: " + std::to_string(n));
  return n / 2;
}

// Both helpers hand the first failure back unchanged and stop there.
Result<int> Quarter(int n, int& steps) {
  // For n = 6 this gives 3 and steps becomes 1 before the next check fails with "odd: 3"; for 7 it
  // fails here, with steps still 0.
  HK_TRY_ASSIGN(int half, Half(n));
  ++steps;
  HK_TRY(Half(half));
  ++steps;
  HK_TRY_ASSIGN(half, Half(half));
  return half;
}

TEST(DecodeTest, PropagationHelpersReturnTheFirstError) {
  const struct {
    int n;
    int steps;
    const char* error;  // null: succeeds with n / 4
  } cases[] = {{8, 2, nullptr}, {6, 1, "odd: 3"}, {7, 0, "odd: 7"}};
  for (const auto& c : cases) {
    int steps = 0;
    auto r = Quarter(c.n, steps);
    EXPECT_EQ(steps, c.steps) << c.n;
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.n;
      EXPECT_EQ(*r, c.n / 4);
    } else {
      ASSERT_FALSE(r) << c.n;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace hivekit::decode
