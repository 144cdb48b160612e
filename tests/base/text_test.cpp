#include <gtest/gtest.h>

#include <string>

#include "base/cleanpath.hpp"
#include "base/utf8.hpp"

namespace hivekit {
namespace {

TEST(CleanPathTest, GivesTheShortestLexicalForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (Case c : {Case{"", "."}, Case{"./", "."}, Case{"/", "/"}, Case{"//a//b/", "/a/b"},
                 Case{"a/..", "."}, Case{"a/../..", ".."}, Case{"/../a", "/a"},
                 Case{"./a/./b/.", "a/b"}, Case{"../..", "../.."}, Case{"a/.../b", "a/.../b"}}) {
    EXPECT_EQ(CleanSlashPath(c.in), c.out) << c.in;
    EXPECT_EQ(CleanPath(std::filesystem::path(c.in)), std::filesystem::path(c.out)) << c.in;
  }
}

TEST(RuneCountTest, CountsCodePointsAndEachInvalidByteOnce) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("技能包"), 3u);
  EXPECT_EQ(RuneCount("a\xF0\x9F\x98\x80z"), 3u);    // one four-byte code point
  EXPECT_EQ(RuneCount("\xE6\x8A"), 2u);              // a cut sequence: two stray bytes
  EXPECT_EQ(RuneCount("\xC0\xAF\xED\xA0\x80"), 5u);  // overlong form, surrogate
}

}  // namespace
}  // namespace hivekit
