#include "logx/logx.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "logx/live.hpp"

namespace hivekit::logx {
namespace {

TEST(LogxTest, LinesWithoutColour) {
  std::ostringstream err;
  ScopedCapture capture(err, /*color=*/false);
  Info("信息");
  Warn("careful");
  Success("done");
  Debug("hidden");
  // DebugFunc takes a callback so that costly text is built only when it will be printed; the
  // failure inside proves that it is not called here.
  DebugFunc([]() -> std::string {
    ADD_FAILURE() << "debug text built while not verbose";
    return "";
  });
  EXPECT_EQ(err.str(), "ℹ 信息\n⚠ careful\n✔ done\n");
  EXPECT_EQ(Colorize(kRed, "x"), "x");
}

// A message quoting others' text is one line, its controls shown, not obeyed;
// only further lines of the program's own follow it.
TEST(LogxTest, MessagesAreOneLineWithTheirControlsEscaped) {
  std::ostringstream err;
  ScopedCapture capture(err, /*color=*/false);
  SetVerbose(true);
  Warn("server: a\n\xE2\x9C\x94 forged\x1b[2J");
  Info("\x1b]0;title\x07");
  Debug("d\r");
  Warn("hint:", {"  fix\x1b", "  then"});
  EXPECT_EQ(err.str(),
            "⚠ server: a\\x0a\xE2\x9C\x94 forged\\x1b[2J\nℹ \\x1b]0;title\\x07\n"
            "› [debug] d\\x0d\n⚠ hint:\n  fix\\x1b\n  then\n");
}

// A status line is rewritten in place and wiped before the next message, so a
// message never starts in the middle of it; with none shown nothing is wiped.
TEST(LogxTest, MessagesClearTheLiveLine) {
  std::ostringstream err;
  ScopedCapture capture(err, /*color=*/false);
  ShowLive("下载 1.0 MiB");
  ShowLive("下载 2.0 MiB");
  Warn("careful");
  // Warn has already wiped the status line, so this call must add nothing; the second ClearLive at
  // the end checks the same after an explicit clear.
  ClearLive();
  Info("after");
  ShowLive("x");
  ClearLive();
  ClearLive();
  EXPECT_EQ(err.str(),
            "\r下载 1.0 MiB\x1b[K\r下载 2.0 MiB\x1b[K\r\x1b[K⚠ careful\nℹ after\n"
            "\rx\x1b[K\r\x1b[K");
}

TEST(LogxTest, VerboseOnlyTurnsOn) {
  std::ostringstream err;
  ScopedCapture capture(err, /*color=*/false);
  EXPECT_FALSE(IsVerbose());
  SetVerbose(true);
  // Switching off after switching on has no effect, so a later false cannot cancel an earlier
  // request for debug output.
  SetVerbose(false);
  EXPECT_TRUE(IsVerbose());
  Debug("a");
  DebugFunc([] { return std::string("b"); });
  EXPECT_EQ(err.str(), "› [debug] a\n› [debug] b\n");
}

TEST(LogxTest, ColouredSymbols) {
  std::ostringstream err;
  ScopedCapture capture(err, /*color=*/true);
  SetVerbose(true);
  Info("i");
  Warn("w");
  Success("s");
  Debug("d");
  // Ordinary messages colour just the symbol and reset before the text; debug colours symbol, tag
  // and text as three separate grey pieces.
  EXPECT_EQ(err.str(),
            "\x1b[34mℹ\x1b[0m i\n"
            "\x1b[33m⚠\x1b[0m w\n"
            "\x1b[32m✔\x1b[0m s\n"
            "\x1b[90m›\x1b[0m \x1b[90m[debug]\x1b[0m \x1b[90md\x1b[0m\n");
}

TEST(LogxTest, StartupDecisions) {
  struct Case {
    const char* value;
    bool verbose;
  } debug_cases[] = {
      {nullptr, false}, {"", false}, {"0", false},  {"false", false}, {"NO", false},
      {"FaLsE", false}, {"1", true}, {"yes", true}, {" 0", true},     {"no ", true},
  };
  // Case is ignored but blanks are not trimmed: "FaLsE" turns debugging off, whereas " 0" and "no
  // " match none of the off words and turn it on.
  for (const auto& c : debug_cases)
    EXPECT_EQ(internal::VerboseFromEnv(c.value), c.verbose) << (c.value ? c.value : "(unset)");

  // NO_COLOR counts when present at all, even empty.
  EXPECT_TRUE(internal::ColorFromEnv(nullptr, true));
  // An unset NO_COLOR cannot force colour on; the second argument still decides.
  EXPECT_FALSE(internal::ColorFromEnv(nullptr, false));
  EXPECT_FALSE(internal::ColorFromEnv("", true));
  EXPECT_FALSE(internal::ColorFromEnv("1", true));
}

}  // namespace
}  // namespace hivekit::logx
