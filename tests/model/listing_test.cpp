/*
 * Checks that two ways of listing a lock file give the same rows. ScanLockListing works straight
 * on the text and returns false when it gives up, while ParseLockFile builds a LockFile that
 * ListLockFile then walks. Both hand rows to a callback, which turns each into a Row with Copy, so
 * two vectors can be compared for content and order. A separate test feeds ListLockFile a LockFile
 * built by hand to fix the order of its rows.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "model/model.hpp"

namespace hivekit::model {
namespace {

// A row as plain values, so rows from the two readers can be compared.
using Row = std::tuple<std::string, std::string, std::string, bool, std::vector<std::string>,
                       std::vector<std::string>>;

// Builds owned strings and vectors, so a row stays valid after the callback that received it has
// returned, whatever its fields referred to.
Row Copy(const LockListingRow& r) {
  return {std::string(r.Name),
          std::string(r.Type),
          std::string(r.Version),
          r.Disabled,
          std::vector<std::string>(r.Agents.begin(), r.Agents.end()),
          std::vector<std::string>(r.DisabledAgents.begin(), r.DisabledAgents.end())};
}

// The quick scan either agrees with the record reader row for row or gives
// up; it must give up exactly where the two could differ.
TEST(LockListingTest, ScanAgreesWithTheRecordReaderOrGivesUp) {
  const struct {
    const char* name;
    std::string text;
    // The value ScanLockListing has to return: true obliges it to match the record reader, false
    // obliges it to give up.
    bool scanned;
  } cases[] = {
      {"written file",
       R"({"version": 2, "resources": {
            "a": {"type": "skill", "version": "1.0.0",
                  "source": {"type": "git", "url": "https://x/a.git", "ref": "main"},
                  "integrity": "sha256-x",
                  "installations": [{"agent": "claude-code", "mode": "symlink", "scope": "user"},
                                    {"agent": "codex", "mode": "copy", "scope": "user",
                                     "disabled": true, "disabledSubSkills": ["s"]}],
                  "installedAt": "t", "updatedAt": "t", "subSkills": ["s", "t"]},
            "b": {"type": "mcp", "version": "2", "disabled": true, "mcpServerNames": ["m"],
                  "installations": [{"mode": "copy"}]}}})",
       true},
      {"names out of order, escaped and non-ASCII",
       R"({"resources": {"z\u00e9": {"type": "sk\"ill"}, "\u4e2d": {}, "a\tb": {"version": "x\u0000"}}})",
       true},
      {"unknown members of every kind",
       R"({"x": [1, {"y": null}], "resources": {"a": {"extra": {"k": [true]}, "type": "t",
            "source": {"other": 1}, "installations": [{"agent": "c", "more": [null]}]}},
            "version": 3})",
       true},
      {"repeated members keep the last", R"({"resources": {"a": {"type": "x", "type": "y",
            "installations": [{"agent": "p"}], "installations": [{"agent": "q"}]}}})",
       true},
      {"no resources", R"({"version": 2})", true},
      {"invalid UTF-8 is replaced", "{\"resources\": {\"a\xff\": {\"type\": \"b\xc3\"}}}", true},
      {"repeated name", R"({"resources": {"b": {"type": "x"}, "a": {}, "b": {"type": "y"}}})",
       false},
      {"second resources member", R"({"resources": {"a": {}}, "resources": {"b": {}}})", false},
      {"null entry", R"({"resources": {"a": null}})", false},
      {"null resources", R"({"resources": null})", false},
      {"null string member", R"({"resources": {"a": {"type": null}}})", false},
      {"escaped member name", R"({"resources": {"a": {"typ\u0065": "x"}}})", false},
      {"repeated agent in one installation",
       R"({"resources": {"a": {"installations": [{"agent": "p", "agent": "q"}]}}})", false},
      {"mistyped hidden member", R"({"resources": {"a": {"integrity": 5}}})", false},
      {"mistyped source member", R"({"resources": {"a": {"source": {"url": 5}}}})", false},
      {"mistyped installation member",
       R"({"resources": {"a": {"installations": [{"disabled": "yes"}]}}})", false},
      {"mistyped list member", R"({"resources": {"a": {"subSkills": [1]}}})", false},
      {"version out of range", R"({"version": 1e3, "resources": {}})", false},
      {"bad JSON", R"({"resources": {"a": {}})", false},
      {"trailing text", R"({"resources": {}} x)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Row> scanned;
    // Rows may already have been delivered when the scan gives up, so they count only if it
    // returns true.
    bool ok = ScanLockListing(c.text, [&](const LockListingRow& r) { scanned.push_back(Copy(r)); });
    EXPECT_EQ(ok, c.scanned);
    // A refused text is not passed to the record reader, so a false case says nothing about
    // whether ParseLockFile would take it; the group holds broken JSON as well as odd but
    // well-formed texts.
    if (!ok) continue;
    // Whatever the scan accepts, the record reader must accept too; a failure here ends the whole
    // test, not just this case.
    auto lf = ParseLockFile(c.text);
    ASSERT_TRUE(lf) << lf.error().message();
    std::vector<Row> read;
    ListLockFile(*lf, [&](const LockListingRow& r) { read.push_back(Copy(r)); });
    EXPECT_EQ(scanned, read);
  }
}

// Traces Order {"c", "gone", "a", "c"} over resources a, b and c: c comes first, "gone" is skipped
// because no resource has that name, a follows, and the second c adds nothing. Then b, which Order
// does not mention, comes last.
TEST(LockListingTest, RecordListingPutsOrderFirstOnceThenTheRest) {
  LockFile lf;
  lf.Resources["a"].Type = "skill";
  lf.Resources["b"].Installations.emplace_back().Agent = "codex";
  lf.Resources["c"].Disabled = true;
  lf.Order = {"c", "gone", "a", "c"};
  std::vector<Row> rows;
  ListLockFile(lf, [&](const LockListingRow& r) { rows.push_back(Copy(r)); });
  EXPECT_EQ(rows, (std::vector<Row>{{"c", "", "", true, {}, {}},
                                    {"a", "skill", "", false, {}, {}},
                                    {"b", "", "", false, {"codex"}, {}}}));
}

}  // namespace
}  // namespace hivekit::model
