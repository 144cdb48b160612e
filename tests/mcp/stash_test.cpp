/*
 * Covers the stash that keeps disabled MCP servers, one JSON file per resource in the data
 * folder's "disabled" directory. The tests follow a stash from its file name through save, load,
 * update and drop, and look at permissions and leftovers on disk as well as at the returned
 * entries. Save replaces the whole list, while update hands the current list to a callback and
 * stores what it returns. Each test makes its own HomeSandbox first, since the paths are checked
 * against its data folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "mcp/mcp.hpp"
#include "support/agent_home.hpp"

namespace hivekit::mcp {
namespace {

namespace fs = std::filesystem;
using testsupport::HomeSandbox;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Masks with perms::all so that only the read, write and execute bits are compared, not
// set-user-ID or sticky bits.
fs::perms Mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

TEST(StashTest, FileNamesKeepTheStashInsideItsFolder) {
  HomeSandbox home;
  // Each `/`, `:` and `\` becomes two underscores. Empty, "." and ".." name no file of their own,
  // so they become "__"; "../x" may keep its dots because "..__x.json" is an ordinary file name.
  const std::pair<const char*, const char*> cases[] = {
      {"team/tool", "team__tool.json"},
      {"a:b\\c", "a__b__c.json"},
      {"", "__.json"},
      {".", "__.json"},
      {"..", "__.json"},
      {"../x", "..__x.json"},
  };
  for (const auto& [name, file] : cases) {
    auto path = DisabledMcpPath(name);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, home.DataDir() / "disabled" / file) << name;
  }
}

// The stash holds environment values the user typed (tokens): owner-only, and
// replaced whole through a temporary file, never rewritten in place.
TEST(StashTest, SaveLoadDropRoundTripOwnerOnly) {
  HomeSandbox home;
  model::McpServerConfig config;
  config.Command = "npx";
  config.Env = {{"API_TOKEN", "s3cr3t"}};
  // Two agents hold a server of the same name; both entries must survive, in this order.
  const std::vector<DisabledMcpEntry> entries = {
      {"claude-code", "user", "tool", config, {}, {}},
      {"codex", "user", "tool", config, {}, {}},
  };
  fs::path dir = home.DataDir() / "disabled";
  fs::path file = dir / "team__tool.json";

  // An older stash left readable by others is replaced, not written through.
  WriteFile(file, "{}");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  // A second name for the same inode: writing in place would change what this link shows, while
  // renaming a new file over the old name leaves it at "{}".
  fs::create_hard_link(file, home.path() / "other-link");

  ASSERT_TRUE(SaveDisabledMcp("team/tool", entries));
  EXPECT_EQ(Mode(file), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadFile(home.path() / "other-link"), "{}");  // the old inode was not written
  std::string text = ReadFile(file);
  // The 28 characters run from the opening brace to the quote of the second key, so `name` must
  // come first. It holds the real name, which the file name cannot give back: "team:tool" would
  // map to team__tool.json too.
  EXPECT_EQ(text.substr(0, 28), "{\n  \"name\": \"team/tool\",\n  \"");
  EXPECT_EQ(text.back(), '}');
  // The temporary file must not be left beside the stash.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename(), "team__tool.json");

  auto loaded = LoadDisabledMcp("team/tool");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->Name, "team/tool");
  ASSERT_EQ((*loaded)->Entries.size(), 2u);
  EXPECT_EQ((*loaded)->Entries[1].Agent, "codex");
  EXPECT_EQ((*loaded)->Entries[1].Config, config);

  ASSERT_TRUE(DropDisabledMcp("team/tool"));
  EXPECT_FALSE(fs::exists(file));
  // Dropping a stash that is already gone succeeds, so a repeated drop is harmless.
  EXPECT_TRUE(DropDisabledMcp("team/tool"));
  auto gone = LoadDisabledMcp("team/tool");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

// An entry's own text goes through the stash untouched but for its layout;
// a stash written before entries were kept reads as its records alone.
TEST(StashTest, EntriesKeepTheirTextAndRecordOnlyStashesStillRead) {
  HomeSandbox home;
  model::McpServerConfig config;
  config.Command = "node";
  // The integer is too large for 64 bits and `timeout` stands before `alwaysAllow`, so turning
  // numbers into doubles or sorting the keys would show.
  const std::string json =
      R"({"command": "node", "timeout": 123456789012345678901234567890, "alwaysAllow": ["b"]})";
  const std::string toml = "command = 'node'\nstartup_timeout_sec = 30\n";
  // Each entry carries its text in one format only, JSON for the first and TOML for the second;
  // the other field stays empty.
  ASSERT_TRUE(SaveDisabledMcp("tool", {{"claude-code", "user", "srv", config, json, {}},
                                       {"codex", "user", "srv", config, {}, toml}}));
  auto loaded = LoadDisabledMcp("tool");
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().message());
  ASSERT_EQ((*loaded)->Entries.size(), 2u);
  const DisabledMcpEntry& claude = (*loaded)->Entries[0];
  EXPECT_EQ(claude.Config, config);
  EXPECT_NE(claude.Json.find("123456789012345678901234567890"), std::string::npos) << claude.Json;
  EXPECT_LT(claude.Json.find("timeout"), claude.Json.find("alwaysAllow")) << claude.Json;
  EXPECT_EQ((*loaded)->Entries[1].Toml, toml);
  EXPECT_EQ((*loaded)->Entries[1].Json, "");

  // Written by hand without any entry text, so only the config record is there to load.
  WriteFile(home.DataDir() / "disabled" / "tool.json",
            R"({"name": "tool", "entries": [{"agent": "codex", "scope": "user",)"
            R"( "serverName": "srv", "config": {"command": "node"}}]})");
  loaded = LoadDisabledMcp("tool");
  ASSERT_TRUE(loaded && *loaded);
  ASSERT_EQ((*loaded)->Entries.size(), 1u);
  EXPECT_EQ((*loaded)->Entries[0].Config, config);
  EXPECT_EQ((*loaded)->Entries[0].Toml, "");
}

TEST(StashTest, NewStashFolderIsOwnerOnly) {
  HomeSandbox home;
  // Saving an empty list still creates the file, unlike an update that returns an empty list,
  // which deletes it.
  ASSERT_TRUE(SaveDisabledMcp("tool", {}));
  // The folder needs the execute bit for its owner to enter it; the file gets read and write only.
  EXPECT_EQ(Mode(home.DataDir() / "disabled"), fs::perms::owner_all);
  EXPECT_EQ(Mode(home.DataDir() / "disabled" / "tool.json"),
            fs::perms::owner_read | fs::perms::owner_write);
  WriteFile(home.DataDir() / "disabled" / "tool.json", "{\"entries\": 3}");
  auto bad = LoadDisabledMcp("tool");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(),
              ::testing::StartsWith("parse disabled stash " +
                                    (home.DataDir() / "disabled" / "tool.json").string()));
}

// Disables of one resource from several projects at once each add their
// agents' servers; none may overwrite another's.
TEST(StashTest, ConcurrentUpdatesKeepEveryEntry) {
  HomeSandbox home;
  std::vector<std::thread> runs;
  for (int i = 0; i < 6; ++i)
    runs.emplace_back([i] {
      // The callback receives the entries stored so far and returns the complete new list.
      // Loading, calling and saving must act as one step: if two threads both started from an
      // empty list, the later save would leave one entry where two belong.
      EXPECT_TRUE(UpdateDisabledMcp("tools", [i](std::vector<DisabledMcpEntry> entries) {
        DisabledMcpEntry added;
        added.Agent = "codex";
        added.Scope = "project";
        added.ServerName = "s" + std::to_string(i);
        entries.push_back(added);
        return entries;
      }));
    });
  for (auto& t : runs) t.join();
  auto loaded = LoadDisabledMcp("tools");
  ASSERT_TRUE(loaded && *loaded);
  // One entry for each of the six threads; a smaller count means an update was overwritten.
  EXPECT_EQ((*loaded)->Entries.size(), 6u);

  // Taking every entry away deletes the stash.
  ASSERT_TRUE(UpdateDisabledMcp("tools", [](auto) { return std::vector<DisabledMcpEntry>{}; }));
  EXPECT_FALSE(fs::exists(*DisabledMcpPath("tools")));
}

}  // namespace
}  // namespace hivekit::mcp
