#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"

namespace hivekit {
namespace {

struct Kind {
  int code;
};

TEST(ErrorTest, WrapKeepsPayloadAndCauseText) {
  Error inner("boom", Kind{7});
  Error outer = inner.Wrap("read x").Wrap("load");
  EXPECT_EQ(outer.message(), "load: read x: boom");
  ASSERT_NE(outer.As<Kind>(), nullptr);
  EXPECT_EQ(outer.As<Kind>()->code, 7);
  EXPECT_EQ(Error("plain").As<Kind>(), nullptr);
}

TEST(StringsTest, TrimAndTruthy) {
  EXPECT_EQ(TrimSpace("\t a b \n"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xC2\xA0"), "x");
  for (auto v : {"1", " on", "YES ", "True"}) EXPECT_TRUE(EnvTruthy(v)) << v;
  for (auto v : {"", "0", "off", "no", "y"}) EXPECT_FALSE(EnvTruthy(v)) << v;
}

TEST(TimeTest, FormatsMillisecondsUtcAndParsesBack) {
  auto t = ParseRFC3339("2025-03-04T05:06:07.089Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339Milli(*t), "2025-03-04T05:06:07.089Z");
  auto zoned = ParseRFC3339("2025-03-04T07:06:07+02:00");
  ASSERT_TRUE(zoned);
  EXPECT_EQ(FormatRFC3339Milli(*zoned), "2025-03-04T05:06:07.000Z");
  for (auto bad : {"", "garbage", "2025-03-04 05:06:07Z", "2025-13-04T05:06:07Z",
                   "2025-03-04T05:06:07.Z", "2025-03-04T05:06:07"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
}

}  // namespace
}  // namespace hivekit
