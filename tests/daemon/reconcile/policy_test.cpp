/*
 * Checks how a version policy string accepts or rejects a version, and how a policy, the latest
 * version and a version list lead to one target. Both tests are tables of plain values passed to
 * free functions, with no state shared between rows. The rows also fix the lenient side of the
 * rules: text that does not parse restricts nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/reconcile/reconcile.hpp"

namespace hivekit::daemon::reconcile {
namespace {

// Caret keeps the major version even at zero, so ^0.2.3 accepts 0.9.0, while tilde keeps major and
// minor. In a list, spaces and commas both separate pieces and every readable piece must hold. A
// pre-release suffix does not count: 1.2.3-beta equals 1.2.3.
TEST(MatchesPolicy, EveryPolicyForm) {
  struct Case {
    std::string policy, version;
    bool want;
  };
  const Case cases[] = {
      // latest
      {"", "0.0.1", true},
      {"latest", "9.9.9", true},
      {"  latest ", "1.0.0", true},
      {"Latest", "1.0.0", true},  // a comparator whose version does not parse
      // exact
      {"1.2.3", "1.2.3", true},
      {"1.2.3", "1.2.4", false},
      {"=1.2.3", "1.2.3", true},
      {"=1.2.3", "1.2.2", false},
      {"  = 1.2.3  ", "1.2.3", true},
      {"  = 1.2.3  ", "1.3.0", false},
      {"1.2.3", "1.2.3-beta", true},
      {"1.2.3", "not-a-version", true},
      {"==1.2.3", "0.0.1", true},
      {"==1.2.3", "5.0.0", true},
      // caret
      {"^1.2.0", "1.2.0", true},
      {"^1.2.0", "1.9.0", true},
      {"^1.2.0", "2.0.0", false},
      {"^1.2.0", "1.1.9", false},
      {"^ 1.2.0", "1.3.0", true},
      {"^0.2.3", "0.9.0", true},
      {"^0.2.3", "0.2.2", false},
      {"^1.2.0", "garbage", true},
      {"^x", "7.0.0", true},
      // tilde
      {"~1.2.0", "1.2.7", true},
      {"~1.2.0", "1.2.0", true},
      {"~1.2.0", "1.3.0", false},
      {"~1.2.3", "1.2.2", false},
      {"~1.2.0", "2.2.0", false},
      {"~bad", "0.0.0", true},
      // comparator lists
      {">=1.0.0 <2.0.0", "1.5.0", true},
      {">=1.0.0 <2.0.0", "2.0.0", false},
      {">=1.0.0,<2.0.0", "1.5.0", true},
      {">=1.0.0,<2.0.0", "2.0.0", false},
      {">=1.0.0, <2.0.0", "0.9.0", false},
      {">1.0.0", "1.0.0", false},
      {">1.0.0", "1.0.1", true},
      {"<=1.0.0", "1.0.0", true},
      {"<=1.0.0", "1.0.1", false},
      {"<1.0.0", "0.9.9", true},
      {"<1.0.0", "1.0.0", false},
      {">=1.0.0 garbage", "1.5.0", true},
      {">=abc", "0.0.1", true},
      {",, ,", "0.0.1", true},
      {"1.2.3,", "1.2.3", true},  // not exact (comma), but the piece is equality
      {"1.2.3,", "1.2.4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("policy '" + c.policy + "' version '" + c.version + "'");
    // The version comes first here although the rows list the policy first; both are strings, so a
    // swap would still compile.
    EXPECT_EQ(MatchesPolicy(c.version, c.policy), c.want);
  }
}

// An exact policy names its own target, listed or not: " 4.0.0 " gives 4.0.0. A range with no
// match falls back to latest, even one outside the range.
TEST(ResolveTarget, PicksTheGreatestMatchOrTheLatest) {
  struct Case {
    std::string policy, latest;
    std::vector<std::string> versions;
    std::string want;
  };
  // Unsorted on purpose: for ^2.0.0 the last match is 2.0.5 but the greatest is 2.1.0, and for
  // >=1.0.0 <2.1.0 the first match is 1.0.0 but the greatest is 2.0.5.
  const std::vector<std::string> mixed = {"1.0.0", "2.1.0", "2.0.5"};
  const Case cases[] = {
      {"^2.0.0", "3.1.0", mixed, "2.1.0"},
      {"^2.0.0", "3.1.0", {"1.0.0", "3.0.0"}, "3.1.0"},
      {"^2.0.0", "3.1.0", {}, "3.1.0"},
      {"", "3.1.0", mixed, "3.1.0"},
      {" latest ", "3.1.0", mixed, "3.1.0"},
      {"=2.0.0", "3.1.0", {}, "2.0.0"},
      {" 4.0.0 ", "3.1.0", mixed, "4.0.0"},
      {"~2.0.0", "3.1.0", mixed, "2.0.5"},
      {">=1.0.0 <2.1.0", "3.1.0", mixed, "2.0.5"},
      // Equal versions: the first one seen stays.
      {"^2.0.0", "3.1.0", {"2.1.0-beta", "2.1.0"}, "2.1.0-beta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("policy '" + c.policy + "'");
    EXPECT_EQ(ResolveTarget(c.policy, c.latest, c.versions), c.want);
  }
}

}  // namespace
}  // namespace hivekit::daemon::reconcile
