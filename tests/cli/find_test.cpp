// find's arguments and how registry hits are laid out, for find and list --remote.
#include "cli/commands/find.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "logx/logx.hpp"

namespace hivekit::cli {
namespace {

// The description is derived from the name, so each expected "d-" line can be traced to its entry.
// Author stays unset; a test that needs one has to create it.
model::MarketplaceEntry Entry(std::string name, std::string type, std::string category = "",
                              std::string version = "1.0.0") {
  model::MarketplaceEntry e;
  e.Name = std::move(name);
  e.Type = std::move(type);
  e.Category = std::move(category);
  e.Version = std::move(version);
  e.Description = "d-" + e.Name;
  return e;
}

// A repeated option keeps its last value, so "--type skill --type=mcp" ends as "mcp". A trailing
// --type without a value is ignored. Unknown options are skipped without taking the next word,
// which is why "-x pdf" still finds "pdf" as the query.
TEST(ParseFindArgs, OptionsInEitherFormKeywordFirstPositionalRestIgnored) {
  struct Case {
    std::vector<std::string> args;
    std::string query, type, category, tag, author;
  } cases[] = {
      {{"--type"}, "", "", "", "", ""},
      {{"pdf", "--tag=doc", "extra"}, "pdf", "", "", "doc", ""},
      {{"-x", "pdf"}, "pdf", "", "", "", ""},
      {{"--type", "skill", "--type=mcp", "--category", "dev", "--author=bob", "q"},
       "q",
       "mcp",
       "dev",
       "",
       "bob"},
      {{"--typo=x", "k"}, "k", "", "", "", ""},
  };
  for (const Case& c : cases) {
    registry::FindFilters f = ParseFindArgs(c.args);
    EXPECT_EQ(f.Query, c.query);
    EXPECT_EQ(f.Type, c.type);
    EXPECT_EQ(f.Category, c.category);
    EXPECT_EQ(f.Tag, c.tag);
    EXPECT_EQ(f.Author, c.author);
    // None of these arguments may touch the remaining filters, so they must keep their defaults.
    EXPECT_TRUE(f.Sort.empty() && f.Order.empty() && !f.Mine);
  }
}

// The capture is here for its colour setting, which the renderer follows; the tests compare the
// returned text and do not read err_. err_ is declared first because members are built in order
// and capture_ refers to it.
class RenderFind : public ::testing::Test {
 protected:
  std::ostringstream err_;
  logx::ScopedCapture capture_{err_, /*color=*/false};
};

// Skills and MCP servers come first whatever the input order, then "pack" under its own type name,
// and the entry without a type under a catch-all heading. Inside a group, entries without a
// category lead with no heading, then categories follow by name. "b" is printed once although its
// two entries are apart in the input.
TEST_F(RenderFind, GroupsInPreferredOrderThenOthersCategoriesSortedAndShownOnce) {
  model::MarketplaceEntry authored = Entry("b2", "skill", "b");
  // Author is optional, so it has to be created before its name can be set.
  authored.Author.emplace();
  authored.Author->Name = "bob";
  std::vector<model::MarketplaceEntry> entries{
      Entry("pk", "pack"),
      Entry("m", "mcp", "", ""),
      Entry("b1", "skill", "b"),
      Entry("n", "skill"),
      authored,
      Entry("a1", "skill", "a"),
      Entry("u", "", "zz"),
  };
  std::string line;
  // The rule character takes several bytes in UTF-8, so it is appended as a string 50 times; the
  // fill constructor of std::string repeats only a single char.
  for (int i = 0; i < 50; ++i) line += "─";
  // One name column serves all groups: the longest name has 2 characters, plus 3 gives 5, so "n"
  // is followed by four spaces and "b1" by three. The entry "m" has no version, yet its padding
  // stays as trailing spaces.
  EXPECT_EQ(RenderFindResults(entries), "Skills (4)\n" + line +
                                            "\n"
                                            "    n    v1.0.0\n"
                                            "      d-n\n"
                                            "  a\n"
                                            "    a1   v1.0.0\n"
                                            "      d-a1\n"
                                            "  b\n"
                                            "    b1   v1.0.0\n"
                                            "      d-b1\n"
                                            "    b2   v1.0.0  (bob)\n"
                                            "      d-b2\n"
                                            "\n"
                                            "MCP Servers (1)\n" +
                                            line +
                                            "\n"
                                            "    m    \n"
                                            "      d-m\n"
                                            "\n"
                                            "pack (1)\n" +
                                            line +
                                            "\n"
                                            "    pk   v1.0.0\n"
                                            "      d-pk\n"
                                            "\n"
                                            "其他 (1)\n" +
                                            line +
                                            "\n"
                                            "  zz\n"
                                            "    u    v1.0.0\n"
                                            "      d-u\n"
                                            "\n"
                                            "共 7 个资源");
}

// The longest name has 4 characters, so the version starts after 4 + 3 = 7: three spaces follow
// the Chinese name and four follow "abc". Counting its 12 bytes would push "abc" much further from
// its version.
TEST_F(RenderFind, NamesArePaddedByCharactersNotBytes) {
  std::string text = RenderFindResults({Entry("文档助手", "skill"), Entry("abc", "skill")});
  EXPECT_NE(text.find("    文档助手   v1.0.0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    abc    v1.0.0\n"), std::string::npos) << text;
}

// Does not use the fixture, which turns colour off.
TEST(RenderFindColour, ColoursOnlyWhenColourIsOn) {
  std::ostringstream err;
  logx::ScopedCapture capture(err, /*color=*/true);
  std::string text = RenderFindResults({Entry("x", "skill", "c")});
  // The name is padded before it is coloured, so the two spaces sit inside the escape codes.
  // Padding afterwards would count the codes as part of the width and shift the column.
  EXPECT_NE(text.find("\x1b[34mx  \x1b[0m"), std::string::npos) << text;
  EXPECT_NE(text.find("  \x1b[33mc\x1b[0m"), std::string::npos) << text;
}

}  // namespace
}  // namespace hivekit::cli
