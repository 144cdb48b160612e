/*
 * Pins down three text helpers with tables of inputs and exact results: lexical path cleaning, the
 * visible escaping of control characters, and code point counting. Broken UTF-8 is covered byte by
 * byte.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/cleanpath.hpp"
#include "base/printable.hpp"
#include "base/utf8.hpp"

namespace hivekit {
namespace {

TEST(CleanPathTest, GivesTheShortestLexicalForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  // ".." cancels a preceding name but stays when none is left, as in "a/../.."; at the root it
  // vanishes. Three dots are an ordinary name.
  for (Case c : {Case{"", "."}, Case{"./", "."}, Case{"/", "/"}, Case{"//a//b/", "/a/b"},
                 Case{"a/..", "."}, Case{"a/../..", ".."}, Case{"/../a", "/a"},
                 Case{"./a/./b/.", "a/b"}, Case{"../..", "../.."}, Case{"a/.../b", "a/.../b"}}) {
    EXPECT_EQ(CleanSlashPath(c.in), c.out) << c.in;
    EXPECT_EQ(CleanPath(std::filesystem::path(c.in)), std::filesystem::path(c.out)) << c.in;
  }
}

TEST(EscapeControlsTest, ShowsEveryControlVisiblyAndKeepsPrintableText) {
  // std::string rather than a C string, so that the case with an embedded NUL keeps its third
  // byte.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain 技能包 \xF0\x9F\x98\x80 C:\\x", "plain 技能包 \xF0\x9F\x98\x80 C:\\x"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"tab\there\r\nnext\x7f", "tab\\x09here\\x0d\\x0anext\\x7f"},
      {"\xC2\x9B"
       "2J \xC2\x80 \xC2\xA0",
       "\\u009b2J \\u0080 \xC2\xA0"},  // C1 as code points; NBSP stays
      {"\x9b"
       "2J \xE6\x8A",
       "\\x9b2J \\xe6\\x8a"},  // stray and cut bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControls(c.in), c.out) << c.in;
    // HasControls must report true exactly when escaping changes the text.
    EXPECT_EQ(HasControls(c.in), c.in != c.out) << c.in;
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
