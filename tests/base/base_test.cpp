/*
 * Covers the small helpers the rest of the program builds on: errors that gain context while
 * keeping a typed payload, trimming, truthy switches and quoting, and RFC 3339 times in UTC with
 * milliseconds. Most checks are tables of exact input and output, because other code and files
 * depend on the precise text.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"

namespace hivekit {
namespace {

// Stands in for any caller-defined payload; As finds it by type.
struct Kind {
  int code;
};

TEST(ErrorTest, WrapKeepsPayloadAndCauseText) {
  Error inner("boom", Kind{7});
  Error outer = inner.Wrap("read x").Wrap("load");
  // Each Wrap puts its text in front, so the outermost step comes first and the cause last.
  EXPECT_EQ(outer.message(), "load: read x: boom");
  ASSERT_NE(outer.As<Kind>(), nullptr);
  EXPECT_EQ(outer.As<Kind>()->code, 7);
  EXPECT_EQ(Error("plain").As<Kind>(), nullptr);
}

TEST(StringsTest, TrimAndTruthy) {
  EXPECT_EQ(TrimSpace("\t a b \n"), "a b");
  // C2 A0 is the UTF-8 form of the no-break space, so trimming has to work on characters and not
  // just ASCII bytes.
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xC2\xA0"), "x");
  for (auto v : {"1", " on", "YES ", "True"}) EXPECT_TRUE(EnvTruthy(v)) << v;
  // A bare "y" is not accepted, nor is anything else outside the fixed words.
  for (auto v : {"", "0", "off", "no", "y"}) EXPECT_FALSE(EnvTruthy(v)) << v;
}

// Go's strconv.Quote output for each input.
TEST(StringsTest, QuoteEscapesWhatCannotBeSeen) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"line\nfeed\t\x01\x7f", R"("line\nfeed\t\x01\x7f")"},
      {"\a\b\f\r\v", R"("\a\b\f\r\v")"},
      {"技能 😀", "\"技能 😀\""},
      {"bad\xff", R"("bad\xff")"},
      {"zero\u200bwidth\u00a0", R"("zero\u200bwidth\u00a0")"},
      {"c1\u0085 tag\U000E0041", R"("c1\u0085 tag\U000e0041")"},
      // Overlong form, surrogate, above U+10FFFF, cut short: each byte escaped.
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xe6\x8a", R"("\xe6\x8a")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Quote(in), out);
}

// Calendar edges: leap days, year ends and times before the epoch, where
// truncating toward zero instead of flooring would land on the wrong second.
TEST(TimeTest, FormatsCalendarEdges) {
  using namespace std::chrono;
  // One millisecond before the epoch floors to second -1 with 999 ms left over, which gives
  // 23:59:59.999 on the previous day. The 86399999 ms of the last row are a full day less one.
  const std::pair<SystemTime, const char*> cases[] = {
      {SystemTime{}, "1970-01-01T00:00:00.000Z"},
      {SystemTime{} - milliseconds(1), "1969-12-31T23:59:59.999Z"},
      {sys_days{2024y / February / 29} + hours(23) + minutes(59) + seconds(59),
       "2024-02-29T23:59:59.000Z"},
      {sys_days{2000y / December / 31} + milliseconds(86399999), "2000-12-31T23:59:59.999Z"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(FormatRFC3339Milli(t), text);
}

TEST(TimeTest, FormatsMillisecondsUtcAndParsesBack) {
  auto t = ParseRFC3339("2025-03-04T05:06:07.089Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339Milli(*t), "2025-03-04T05:06:07.089Z");
  // 07:06:07 at +02:00 is 05:06:07 in UTC. The fraction is printed even when it is zero.
  auto zoned = ParseRFC3339("2025-03-04T07:06:07+02:00");
  ASSERT_TRUE(zoned);
  EXPECT_EQ(FormatRFC3339Milli(*zoned), "2025-03-04T05:06:07.000Z");
  // The later entries each break one rule: a blank instead of T, month 13, a dot without digits,
  // and no zone.
  for (auto bad : {"", "garbage", "2025-03-04 05:06:07Z", "2025-13-04T05:06:07Z",
                   "2025-03-04T05:06:07.Z", "2025-03-04T05:06:07"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
}

}  // namespace
}  // namespace hivekit
