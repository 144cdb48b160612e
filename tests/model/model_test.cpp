/*
 * Pins down how the model types read JSON and write it back: plugin manifests, source references,
 * marketplace entries, lock files and MCP server settings, plus the merging of tags. Most tests
 * parse a text, check some fields, write the value again and compare the exact output, so key
 * order, omitted members and escapes are part of what is fixed. Error texts are compared too,
 * mostly word for word. SampleLock supplies the lock file shared by the writer and round-trip
 * tests.
 */
#include "model/model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"

namespace hivekit::model {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The JSON shape alone decides the kind. A list of numbers is still a list but yields no strings
// and an empty first path, and blank text counts as absent just as null does.
TEST(FlexFieldTest, KindFirstPathAndStringsByShape) {
  using K = FlexField::Kind;
  const struct {
    const char* raw;
    K kind;
    const char* first;
    std::vector<std::string> strings;
  } cases[] = {
      {R"("./skills")", K::kString, "./skills", {"./skills"}},
      {R"(["a", "b"])", K::kList, "a", {"a", "b"}},
      {"[]", K::kList, "", {}},
      {"[1, 2]", K::kList, "", {}},
      {R"({"x": "y"})", K::kObject, "", {}},
      {"{}", K::kObject, "", {}},
      {"null", K::kAbsent, "", {}},
      {"  ", K::kAbsent, "", {}},
  };
  for (const auto& c : cases) {
    auto f = FlexField::FromRaw(c.raw);
    ASSERT_TRUE(f) << c.raw;
    EXPECT_EQ(f->kind(), c.kind) << c.raw;
    // Presence is not the same as having content: "[]" and "{}" are present, and only null or
    // blank text is absent.
    EXPECT_EQ(f->IsPresent(), c.kind != K::kAbsent) << c.raw;
    EXPECT_EQ(f->IsArray(), c.kind == K::kList) << c.raw;
    EXPECT_EQ(f->FirstPath(), c.first) << c.raw;
    EXPECT_EQ(f->Strings(), c.strings) << c.raw;
  }
}

// Numbers and booleans are refused with their raw text in the message.
TEST(FlexFieldTest, RejectsScalarsThatAreNotStrings) {
  for (auto raw : {"3", "true", "-1.5"}) {
    auto f = FlexField::FromRaw(raw);
    ASSERT_FALSE(f) << raw;
    EXPECT_EQ(f.error().message(), std::string("unexpected FlexField json: ") + raw);
  }
  // Through ParsePluginJson the same message arrives unchanged, without the member name that other
  // type errors carry.
  auto m = ParsePluginJson(R"({"name":"x","skills": 3})");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "unexpected FlexField json: 3");
}

// The input has uneven spacing, an escaped dot, an explicit null and an unknown member, so that
// each step shows what survives reading and writing.
TEST(PluginJsonTest, RoundTripKeepsFlexTextAndWritesAbsentAsNull) {
  const std::string text = R"({
  "name": "demo",
  "version": "1.0.0",
  "description": "d",
  "author": {"name": "a", "email": "a@x"},
  "skills": [ "./s1",   "./s2" ],
  "hooks": {},
  "commands": null,
  "mcpServers": "./x\u002ejson",
  "userConfig": {"token": {"sensitive": false, "required": true}, "a": {}},
  "unknown": [1, 2, 3]
})";
  auto m = ParsePluginJson(text);
  ASSERT_TRUE(m) << m.error().message();
  // The raw text keeps the spacing inside the brackets, which lets the writer repeat it byte for
  // byte.
  EXPECT_EQ(m->Skills.Raw(), R"([ "./s1",   "./s2" ])");
  EXPECT_EQ(m->McpServers.FirstPath(), "./x.json");
  EXPECT_FALSE(m->Commands.IsPresent());
  // Sensitive has three states: an explicit false must stay distinct from a member that was not
  // given, or writing would add or lose it.
  EXPECT_EQ(m->UserConfig["token"].Sensitive, false);
  EXPECT_EQ(m->UserConfig["a"].Sensitive, std::nullopt);

  // Keys come out in the writer's order, so commands and agents precede hooks whatever the input
  // had. Both commands, given as null, and agents, never given, are written as null. Flexible
  // members keep their own spacing even in compact style, the unknown member is gone, and
  // userConfig is sorted by name, with "a" before "token".
  EXPECT_EQ(MarshalPluginJson(*m, JsonStyle::kCompact),
            R"({"name":"demo","version":"1.0.0","description":"d",)"
            R"("author":{"name":"a","email":"a@x"},)"
            R"("skills":[ "./s1",   "./s2" ],"commands":null,"agents":null,"hooks":{},)"
            R"("mcpServers":"./x\u002ejson",)"
            R"("userConfig":{"a":{},"token":{"sensitive":false,"required":true}}})");

  // Going through the indented style must give an equal value, so the layout may not affect what
  // is read.
  auto again = ParsePluginJson(MarshalPluginJson(*m, JsonStyle::kIndented));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *m);

  // The DOM form holds parsed values instead of raw text, so skills is compared as a list and its
  // spacing no longer matters.
  ordered_json dom = *m;
  EXPECT_EQ(dom["skills"], ordered_json::parse(R"(["./s1","./s2"])"));
  EXPECT_TRUE(dom["agents"].is_null());
  EXPECT_EQ(dom["author"].dump(), R"({"name":"a","email":"a@x"})");
}

// A type error names the member and the object it belongs to, also one level down, as for the
// author's url. A wrong top-level value has no member to name, and malformed text gives a syntax
// message instead.
TEST(PluginJsonTest, WrongMemberTypesFail) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"name": 1})", "\"name\" of plugin.json: expected a string, found a number"},
      {R"({"author": "me"})", "\"author\" of plugin.json: expected an object, found a string"},
      {R"({"author": {"url": 1}})", "\"url\" of the author: expected a string, found a number"},
      {R"({"tags": "x"})", "\"tags\" of plugin.json: expected a list, found a string"},
      {R"([])", "expected an object, found a list"},
      {R"({"name": "x"} x)", "invalid character 'x' after top-level value"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto m = ParsePluginJson(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().message(), c.error) << c.text;
  }
}

// A reference read as a string is written as a string, and one read as an object stays an object,
// even if it has a single member. Object members are put in a fixed order, so package, url, source
// becomes source, url, package, and the unknown x is dropped.
TEST(SourceRefTest, KeepsTheFormItWasReadIn) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"( "github:org/repo" )", R"("github:org/repo")"},
      {R"({"source": "git"})", R"({"source":"git"})"},
      {R"({"package":"p","url":"u","source":"s","x":1})",
       R"({"source":"s","url":"u","package":"p"})"},
  };
  for (const auto& c : cases) {
    auto r = ParseSourceRef(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(ToJSON(*r).dump(), c.out);
  }
  auto bad = ParseSourceRef("5");
  ASSERT_FALSE(bad);
  // Only the start of the message is fixed; what follows it may vary.
  EXPECT_THAT(bad.error().message(),
              StartsWith("invalid source ref: expected an object, found a number"));
}

// An entry with little set still writes description and source; the other empty members are left
// out.
TEST(MarketplaceEntryTest, OmitsEmptyMembersAndKeepsKeyOrder) {
  MarketplaceEntry e;
  e.Name = "n";
  e.Source.Str = "./n";
  EXPECT_EQ(ToJSON(e).dump(), R"({"name":"n","description":"","source":"./n"})");

  // The members are listed in the reverse of the written order, so the expected text can only come
  // from the writer's own ordering. The updatedAt value needs more than 32 bits and must come back
  // with every digit.
  auto full = ParseMarketplaceEntry(
      R"({"canEdit":true,"updatedAt":1700000000000,"downloadCount":3,"keywords":["k"],)"
      R"("category":"c","author":{"name":"a"},"version":"1","type":"skill",)"
      R"("source":{"source":"server"},"description":"d","name":"n"})");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(ToJSON(*full).dump(),
            R"({"name":"n","description":"d","source":{"source":"server"},"type":"skill",)"
            R"("version":"1","author":{"name":"a"},"category":"c","keywords":["k"],)"
            R"("downloadCount":3,"updatedAt":1700000000000,"canEdit":true})");

  // A fractional count is refused, not rounded or cut to 1.
  auto frac = ParseMarketplaceEntry(R"({"downloadCount": 1.5})");
  ASSERT_FALSE(frac);
  EXPECT_EQ(frac.error().message(),
            "\"downloadCount\" of a marketplace entry: expected an integer, found 1.5");
}

// Two resources made from one LockEntry. Assigning e to "b" copies it, so the later changes to e
// show up only in "a&b". "b" is stored first although "a&b" is written first, and the names and
// repo contain &, < and > to exercise the escapes.
LockFile SampleLock() {
  LockEntry e;
  e.Type = "skill";
  e.Version = "1.2.0";
  e.Source = LockSource{"github", "org/<repo>", "", "", "main"};
  e.Integrity = "sha256-0123456789abcdef";
  e.Installations = {{"claude-code", "symlink", "user", "", false, "", "", {}},
                     {"cursor", "copy", "project", "user", true, "", "", {"x"}}};
  e.InstalledAt = "2025-03-04T05:06:07.089Z";
  e.UpdatedAt = "2025-03-04T05:06:07.089Z";
  LockFile lf;
  lf.Resources["b"] = e;
  e.Installations.clear();
  e.McpServerNames = {"srv"};
  e.Disabled = true;
  e.Source.Commit = "4e1f0c2";
  lf.Resources["a&b"] = e;
  return lf;
}

TEST(LockFileTest, WritesTheFileFormatExactly) {
  EXPECT_EQ(MarshalLockFile(SampleLock()), R"({
  "version": 2,
  "resources": {
    "a\u0026b": {
      "type": "skill",
      "version": "1.2.0",
      "source": {
        "type": "github",
        "repo": "org/\u003crepo\u003e",
        "ref": "main",
        "commit": "4e1f0c2"
      },
      "integrity": "sha256-0123456789abcdef",
      "installations": [],
      "installedAt": "2025-03-04T05:06:07.089Z",
      "updatedAt": "2025-03-04T05:06:07.089Z",
      "mcpServerNames": [
        "srv"
      ],
      "disabled": true
    },
    "b": {
      "type": "skill",
      "version": "1.2.0",
      "source": {
        "type": "github",
        "repo": "org/\u003crepo\u003e",
        "ref": "main"
      },
      "integrity": "sha256-0123456789abcdef",
      "installations": [
        {
          "agent": "claude-code",
          "mode": "symlink",
          "scope": "user"
        },
        {
          "agent": "cursor",
          "mode": "copy",
          "scope": "project",
          "requestedScope": "user",
          "disabled": true,
          "disabledSubSkills": [
            "x"
          ]
        }
      ],
      "installedAt": "2025-03-04T05:06:07.089Z",
      "updatedAt": "2025-03-04T05:06:07.089Z"
    }
  }
}
)");
}

// MarshalLockFile must match EncodeJSON applied to ToJSON, so a change to one has to be made in
// the other.
TEST(LockFileTest, DirectWriterMatchesTheProgramsJsonEncoder) {
  LockFile lf = SampleLock();
  // The added name mixes a control character, a backspace, U+2028 and a Chinese character, which
  // covers escapes that SampleLock does not reach; its entry is empty to cover the default values.
  lf.Resources["ctl\x01\b\xE2\x80\xA8\xE4\xB8\xAD"] = LockEntry{};
  auto encoded = EncodeJSON(ToJSON(lf), JsonStyle::kIndented);
  ASSERT_TRUE(encoded);
  // The line feed at the end is the one difference between the two outputs.
  EXPECT_EQ(MarshalLockFile(lf), *encoded + "\n");
}

// Only Resources is compared with the original, because reading also fills Order, which SampleLock
// leaves empty.
TEST(LockFileTest, ReadsBackWhatItWritesAndKeepsFileOrder) {
  LockFile lf = SampleLock();
  auto back = ParseLockFile(MarshalLockFile(lf));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Resources, lf.Resources);
  EXPECT_THAT(back->Order, ElementsAre("a&b", "b"));

  // Order follows the text, not the alphabet, so b stays before a. A null entry still counts as a
  // resource, a missing version reads as 0, and when resources appears twice Order holds the names
  // of the first one only.
  const struct {
    const char* text;
    int version;
    std::vector<std::string> order;
  } cases[] = {
      {R"({"version":2,"resources":{"b":{},"a":{},"c":null}})", 2, {"b", "a", "c"}},
      {R"({"resources":null,"version":3})", 3, {}},
      {R"({"version":1})", 1, {}},
      {R"({"resources":{"x":{}},"resources":{"y":{}}})", 0, {"x"}},
  };
  for (const auto& c : cases) {
    auto r = ParseLockFile(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->Version, c.version) << c.text;
    EXPECT_EQ(r->Order, c.order) << c.text;
    // Every name in Order must have a resource behind it, including c, whose entry is null.
    for (const auto& name : r->Order) EXPECT_TRUE(r->Resources.contains(name)) << name;
  }
}

// Nested oauth values come back unchanged, numbers, booleans and nulls included, but object keys
// are sorted at each level while lists keep their order. The unknown member "extra" is dropped,
// and an empty config writes no members.
TEST(McpServerConfigTest, PassesOAuthThroughAndOmitsEmptyMembers) {
  auto c = ParseMcpServerConfig(R"({"command":"npx","args":["-y"],"env":{"B":"2","A":"1"},)"
                                R"("oauth":{"z":{"n":1.5,"l":[true,null]},"a":"s"},"extra":1})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(ToJSON(*c).dump(), R"({"command":"npx","args":["-y"],"env":{"A":"1","B":"2"},)"
                               R"("oauth":{"a":"s","z":{"l":[true,null],"n":1.5}}})");
  EXPECT_EQ(ToJSON(McpServerConfig{}).dump(), "{}");
  // Values in env have to be strings; a number is refused, not converted.
  EXPECT_FALSE(ParseMcpServerConfig(R"({"env":{"A":1}})"));
}

// Tags are trimmed before they are compared, so "b" and "b " count as one, kept at its first
// place. Case matters: "B" and "b" both stay.
TEST(MergeTagsTest, TrimsDropsEmptyAndRepeatsKeepsFirstPlace) {
  EXPECT_THAT(MergeTags({{" a", "b", ""}, {"b ", "c"}}), ElementsAre("a", "b", "c"));
  EXPECT_THAT(MergeTags({{}, {"  "}}), IsEmpty());
  EXPECT_THAT(MergeTags({{"B", "b"}}), ElementsAre("B", "b"));
}

}  // namespace
}  // namespace hivekit::model
