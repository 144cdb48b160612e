// How list --remote lays out the registry's entries.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/commands/list/remote.hpp"
#include "logx/logx.hpp"

namespace hivekit::cli {
namespace {

// Keywords are empty by default, and an entry without them must not get a bracketed line in the
// list.
model::MarketplaceEntry RemoteEntry(std::string name, std::string type,
                                    std::string version = "1.0.0",
                                    std::vector<std::string> keywords = {}) {
  model::MarketplaceEntry e;
  e.Name = std::move(name);
  e.Type = std::move(type);
  e.Version = std::move(version);
  e.Keywords = std::move(keywords);
  e.Description = "d-" + e.Name;
  return e;
}

// Appends a whole multi-byte character each time, so the rule is 50 characters long but more than
// 50 bytes.
std::string Rule() {
  std::string rule;
  for (int i = 0; i < 50; ++i) rule += "─";
  return rule;
}

// The groups keep their order although the input starts with the mcp entry. The "pack" entry gets
// no group but still counts towards the total of 4. Its name also sets the column width: "pk-long"
// has 7 characters, plus 3 gives 10, so "s" is followed by nine spaces.
TEST(RenderRemoteList, ThreeGroupsInFixedOrderOtherKindsOnlyCounted) {
  std::ostringstream err;
  logx::ScopedCapture capture(err, /*color=*/false);
  std::string text = RenderRemoteList({RemoteEntry("m", "mcp", ""), RemoteEntry("pk-long", "pack"),
                                       RemoteEntry("s", "skill", "2.0.0", {"a", "b"}),
                                       RemoteEntry("p", "plugin")});
  EXPECT_EQ(text, "Skills (1)\n" + Rule() +
                      "\n"
                      "  s         v2.0.0\n"
                      "    d-s\n"
                      "    [a, b]\n"
                      "\n"
                      "Claude Plugins (1)\n" +
                      Rule() +
                      "\n"
                      "  p         v1.0.0\n"
                      "    d-p\n"
                      "\n"
                      "MCP Servers (1)\n" +
                      Rule() +
                      "\n"
                      "  m         \n"
                      "    d-m\n"
                      "\n"
                      "共 4 个资源");
}

// Here the name stays plain and only the version and the total are grey. The padding of 1 + 3 = 4
// characters therefore comes before the escape code, not inside it.
TEST(RenderRemoteList, GreyOnlyWhenColourIsOn) {
  std::ostringstream err;
  // Nothing is read back from err; the capture is needed to switch colour on for the renderer.
  logx::ScopedCapture capture(err, /*color=*/true);
  std::string text = RenderRemoteList({RemoteEntry("s", "skill")});
  EXPECT_NE(text.find("  s   \x1b[90mv1.0.0\x1b[0m\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\x1b[90m共 1 个资源\x1b[0m"), std::string::npos) << text;
}

}  // namespace
}  // namespace hivekit::cli
