/*
 * Packs small folder trees and checks which paths go in, that packing twice gives the same bytes,
 * and that integrity strings match the content. The folder tests build their input in a
 * ScratchDir; those that check contents unpack the result beside it and compare names or text with
 * the source. MixedPackage is shared input, so a name added there can change the expected listing
 * under both sets of rules.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/resource_fixture.hpp"
#include "tarx/tarx.hpp"

namespace hivekit::tarx {
namespace {

namespace fs = std::filesystem;
using testsupport::ListTree;
using testsupport::ReadFile;
using testsupport::ScratchDir;
using testsupport::WriteFile;

// A package with something of every kind the packer must keep or leave out.
fs::path MixedPackage(const fs::path& dir) {
  // Each file holds its own path, so a round trip can show that the right content came back under
  // the right name.
  for (const char* kept :
       {".claude-plugin/plugin.json", ".mcp.json", "readme.txt", "LICENSE-MIT", "skills/x/SKILL.md",
        "skills/x/.gitignore", "commands/c.md", "hooks/hooks.json", "skills/技能.md"})
    WriteFile(dir / kept, std::string("content of ") + kept);
  // Left out under the default rules only: the whole-folder rules do take src/main.go,
  // package.json, SKILL.md and 技能说明/a.md.
  for (const char* skipped :
       {"src/main.go", "package.json", "SKILL.md", ".git/config", "skills/x/node_modules/m.js",
        "commands/.DS_Store", "hooks/.git/HEAD", ".DS_Store", "技能说明/a.md"})
    WriteFile(dir / skipped, "skip me");
  // Targets are relative to the link's own folder, so this leads to skills/x and the next to the
  // root readme.txt. Both targets are packed, yet neither link is.
  fs::create_directory_symlink("x", dir / "skills/link");
  fs::create_symlink("../readme.txt", dir / "commands/readme-link.md");
  // Opening a fifo for reading blocks until a writer comes, so a packer that opened one would
  // hang. The second sits in a kept folder, where only its type rules it out.
  mkfifo((dir / "agents-fifo").c_str(), 0644);
  mkfifo((dir / "skills/x/pipe").c_str(), 0644);
  return dir;
}

TEST(PackZipTest, KeepsOnlyThePublishablePartsAndRoundTrips) {
  ScratchDir tmp;
  fs::path pkg = MixedPackage(tmp.path() / "pkg");
  auto packed = PackZip(pkg);
  ASSERT_TRUE(packed) << packed.error().message();
  EXPECT_EQ(packed->Integrity, Integrity(packed->Bytes));

  ASSERT_TRUE(UnpackBytes(packed->Bytes, tmp.path() / "out"));
  // ListTree sorts by byte value, so the UTF-8 name comes last. A skipped folder such as
  // skills/x/node_modules leaves no empty folder behind.
  EXPECT_THAT(ListTree(tmp.path() / "out"),
              ::testing::ElementsAre(".claude-plugin/", ".claude-plugin/plugin.json", ".mcp.json",
                                     "LICENSE-MIT", "commands/", "commands/c.md", "hooks/",
                                     "hooks/hooks.json", "readme.txt", "skills/", "skills/x/",
                                     "skills/x/.gitignore", "skills/x/SKILL.md", "skills/技能.md"));
  EXPECT_EQ(ReadFile(tmp.path() / "out/skills/技能.md"), "content of skills/技能.md");
}

// A plugin's code may live anywhere in it (core/, utils/, a top-level script):
// its archive is the whole folder but for what must stay home.
TEST(PackZipTest, WholeFolderRulesKeepEverythingButHiddenAndSkippedNames) {
  ScratchDir tmp;
  fs::path pkg = MixedPackage(tmp.path() / "pkg");
  // Hidden names are dropped at the top level, as .env and .venv show, but core/.cache/x is kept
  // deeper down.
  for (const char* extra : {"core/engine.py", ".env", ".venv/bin/python", "core/.cache/x"})
    WriteFile(pkg / extra, "x");
  const PackOptions whole{PackRules::kWhole, std::nullopt};
  auto paths = PackedPaths(pkg, whole);
  ASSERT_TRUE(paths) << paths.error().message();
  EXPECT_THAT(*paths,
              ::testing::ElementsAre(
                  ".claude-plugin/", ".claude-plugin/plugin.json", ".mcp.json", "LICENSE-MIT",
                  "SKILL.md", "commands/", "commands/c.md", "core/", "core/.cache/",
                  "core/.cache/x", "core/engine.py", "hooks/", "hooks/hooks.json", "package.json",
                  "readme.txt", "skills/", "skills/x/", "skills/x/.gitignore", "skills/x/SKILL.md",
                  "skills/技能.md", "src/", "src/main.go", "技能说明/", "技能说明/a.md"));

  auto packed = PackZip(pkg, whole);
  ASSERT_TRUE(packed) << packed.error().message();
  ASSERT_TRUE(UnpackBytes(packed->Bytes, tmp.path() / "out"));
  std::vector<std::string> files;
  // Folders are filtered out of both lists, so the comparison does not depend on the archive
  // holding entries for them.
  for (const std::string& p : *paths)
    if (!p.ends_with('/')) files.push_back(p);
  std::vector<std::string> unpacked;
  for (const std::string& p : ListTree(tmp.path() / "out"))
    if (!p.ends_with('/')) unpacked.push_back(p);
  EXPECT_EQ(unpacked, files);
}

// The publisher may supply the manifest: it replaces the folder's own, or is
// added with its folder when there is none, under either rule.
TEST(PackZipTest, AGivenManifestTakesThePlaceOfTheFoldersOwn) {
  ScratchDir tmp;
  const std::string manifest = R"({"name": "made"})";
  fs::path with = tmp.path() / "with";
  WriteFile(with / ".claude-plugin/plugin.json", "{}");
  WriteFile(with / ".claude-plugin/icon.png", "png");
  fs::path without = tmp.path() / "without";
  WriteFile(without / "SKILL.md", "---\nname: made\n---\n");
  WriteFile(without / "-notes.md", "sorts before the manifest");

  // In the first case the manifest keeps its sorted place after icon.png. In the second it comes
  // first with its folder, although '-' (0x2D) sorts before '.' (0x2E) and would put -notes.md
  // ahead.
  struct Case {
    fs::path dir;
    PackRules rules;
    std::vector<std::string> paths;
  } cases[] = {
      {with,
       PackRules::kConventional,
       {".claude-plugin/", ".claude-plugin/icon.png", ".claude-plugin/plugin.json"}},
      {without,
       PackRules::kWhole,
       {".claude-plugin/", ".claude-plugin/plugin.json", "-notes.md", "SKILL.md"}},
  };
  for (const Case& c : cases) {
    const PackOptions options{c.rules, manifest};
    EXPECT_EQ(PackedPaths(c.dir, options).value_or(std::vector<std::string>{}), c.paths) << c.dir;
    auto packed = PackZip(c.dir, options);
    ASSERT_TRUE(packed) << packed.error().message();
    const fs::path out = tmp.path() / ("out-" + c.dir.filename().string());
    ASSERT_TRUE(UnpackBytes(packed->Bytes, out));
    EXPECT_EQ(ReadFile(out / ".claude-plugin/plugin.json"), manifest);
  }
  // The given manifest goes into the archive alone; the source folder is not rewritten.
  EXPECT_EQ(ReadFile(with / ".claude-plugin/plugin.json"), "{}");
}

TEST(PackZipTest, SameFolderGivesSameBytesWithDeflatedEntries) {
  ScratchDir tmp;
  fs::path pkg = MixedPackage(tmp.path() / "pkg");
  WriteFile(pkg / "skills/x/big.md", std::string(100000, 'a'));
  auto first = PackZip(pkg);
  auto second = PackZip(pkg.string() + "/");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Bytes, second->Bytes);
  EXPECT_LT(first->Bytes.size(), 20000u);  // the 100 kB file went in compressed
}

TEST(PackZipTest, NamesTheFolderWhenItCannotBeRead) {
  ScratchDir tmp;
  auto r = PackZip(tmp.path() / "missing");
  ASSERT_FALSE(r);
  const std::string dir = (tmp.path() / "missing").string();
  EXPECT_EQ(r.error().message(),
            "pack zip " + dir + ": stat " + dir + ": no such file or directory");
}

TEST(IntegrityTest, IsSha256OfTheBytesInEveryForm) {
  // The digest is 64 lowercase hex digits after the prefix, not the base64 that web subresource
  // integrity uses.
  const std::string abc_sri =
      "sha256-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(Integrity("abc"), abc_sri);

  IntegrityHasher hasher;
  hasher.Update("a");
  hasher.Update("");
  hasher.Update("bc");
  EXPECT_EQ(hasher.Finish(), abc_sri);
  hasher.Update("abc");
  EXPECT_EQ(hasher.Finish(), abc_sri);  // starts over after Finish

  ScratchDir tmp;
  // 3 MiB, so a reader using smaller blocks must join many. As 131 is odd, the bytes run through
  // all 256 values before repeating.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131);
  WriteFile(tmp.path() / "f", big);
  EXPECT_EQ(IntegrityOfFile(tmp.path() / "f"), Integrity(big));
  EXPECT_FALSE(IntegrityOfFile(tmp.path() / "none"));
}

}  // namespace
}  // namespace hivekit::tarx
