/*
 * Checks that version texts parse to three numbers and compare by those numbers alone. A suffix
 * after - or + is accepted and then dropped, so a pre-release ranks equal to its release.
 */
#include "semver/semver.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace hivekit::semver {
namespace {

TEST(ParseVersion, AcceptsThreePartsWithOptionalSuffix) {
  struct Case {
    std::string text;
    // nullopt means that the text must be refused.
    std::optional<ParsedVersion> want;
  };
  // Leading zeros are allowed, so 01.002.3 equals 1.2.3, and a suffix may even be empty. A line
  // feed in the suffix is refused, and so is a number too large to hold, instead of wrapping
  // round.
  const Case cases[] = {
      {"1.2.3", ParsedVersion{1, 2, 3}},
      {"0.0.0", ParsedVersion{0, 0, 0}},
      {"10.20.30", ParsedVersion{10, 20, 30}},
      {"01.002.3", ParsedVersion{1, 2, 3}},
      {"1.2.3-beta.1", ParsedVersion{1, 2, 3}},
      {"1.2.3+build.7", ParsedVersion{1, 2, 3}},
      {"1.2.3-", ParsedVersion{1, 2, 3}},
      {"1.2.3-rc 1", ParsedVersion{1, 2, 3}},
      {"v1.2.3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1..3", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1.2.3_x", std::nullopt},
      {"1.2.3-beta\nx", std::nullopt},
      {"\xd9\xa1.2.3", std::nullopt},  // a non-ASCII digit
      {"99999999999999999999.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseVersion(c.text), c.want);
  }
}

TEST(CompareVersions, OrdersNumericallyAndTreatsUnparsableAsEqual) {
  struct Case {
    std::string a, b;
    int want;
  };
  // Comparing as text would put 1.10.0 below 1.9.9, as "1" sorts before "9". An unparsable side
  // gives 0, so a caller cannot read 0 as proof that both texts are valid.
  const Case cases[] = {
      {"1.2.3", "1.2.3", 0},
      {"1.2.3-beta", "1.2.3", 0},
      {"1.2.3+b1", "1.2.3-rc", 0},
      {"1.10.0", "1.9.9", 1},
      {"1.9.9", "1.10.0", -1},
      {"2.0.0", "1.99.99", 1},
      {"1.2.4", "1.2.10", -1},
      {"0.0.1", "0.0.0", 1},
      {"abc", "1.0.0", 0},
      {"1.0.0", "abc", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace hivekit::semver
