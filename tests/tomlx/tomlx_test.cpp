#include "tomlx/tomlx.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <string>

namespace hivekit::tomlx {
namespace {

using ::testing::HasSubstr;

// Text that toml++ 3.3 would take into undefined behaviour is either refused
// (it is not TOML) or handed over in an equal form; everything else passes
// unchanged.
TEST(PrepareTest, RefusesOrRewritesWhatTomlppCannotAsk) {
  struct Case {
    std::string in;
    std::string out;    // expected text; empty when refused
    std::string error;  // part of the refusal
  } cases[] = {
      {"a = \"é\" # ü\n[t]\nb = 'ж'\n", "a = \"é\" # ü\n[t]\nb = 'ж'\n", ""},
      {"\xEF\xBB\xBF"
       "a = 1\n",
       "\xEF\xBB\xBF"
       "a = 1\n",
       ""},
      {"x = \"\"\"a \\\n   ü\"\"\"\n", "x = \"\"\"a \\\n   \\u00FC\"\"\"\n", ""},
      {"x = \"\"\"q\"\"\"\" \n", "x = \"\"\"q\"\"\"\" \n", ""},
      {"x = '''é'''\ny = 1\n", "x = '''é'''\ny = 1\n", ""},
      {"a = 1\nmodel =Č\"o3\"\n", "", "line 2"},
      {"é = 1\n", "", "outside a string"},
      {"x = \"\"\"\\é\"\"\"\n", "", "invalid escape"},
      // toml++ reads a value that begins with a digit or a sign past quotes
      // to its end, asking whether each character is whitespace.
      {"x = 5\"\xEF\xBB\xB7\"\n", "", "outside a string"},
      {"x = 1979-05-27 07\"é\"\n", "", "outside a string"},
      {"x = [0, -1.'é']\n", "", "outside a string"},
      {"t = {a = -1, b = 2.'é'}\n", "", "outside a string"},
      // A key may begin with a digit, in a header or an inline table too.
      {"1.\"é\" = [2, \"ü\"]\n[3.'ж']\nt = {a = -1, 4.'é' = 5}\n",
       "1.\"é\" = [2, \"ü\"]\n[3.'ж']\nt = {a = -1, 4.'é' = 5}\n", ""},
  };
  for (const Case& c : cases) {
    auto r = Prepare(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.out) << c.in;
      EXPECT_NO_THROW((void)toml::parse(*r)) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.in;
    }
  }
  // The rewritten continuation means the same string.
  auto same = toml::parse(*Prepare("x = \"\"\"a \\\n   ü\"\"\"\n"));
  EXPECT_EQ(same["x"].value<std::string>(), std::string("a ü"));
}

}  // namespace
}  // namespace hivekit::tomlx
