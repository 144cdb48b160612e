#include "builtin/builtin.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/resource_fixture.hpp"

namespace hivekit::builtin {
namespace {

namespace fs = std::filesystem;

const fs::path kSkillSource = fs::path(HIVEKIT_SOURCE_DIR) / "skills" / "hivekit";

// The executable carries the shipped files byte for byte, in the layout an
// install reads.
TEST(HivekitSkillTest, EmbedsTheShippedFilesUnchanged) {
  const std::map<std::string, fs::path> origin{
      {".claude-plugin/plugin.json", kSkillSource / "plugin.json"},
      {"skills/hivekit/SKILL.md", kSkillSource / "SKILL.md"},
  };
  ASSERT_EQ(HivekitSkillFiles().size(), origin.size());
  for (const File& file : HivekitSkillFiles()) {
    auto it = origin.find(std::string(file.Path));
    ASSERT_NE(it, origin.end()) << file.Path;
    EXPECT_EQ(file.Content, testsupport::ReadFile(it->second)) << file.Path;
  }
}

TEST(HivekitSkillTest, WritesTheResourceAndReplacesOlderFiles) {
  testsupport::ScratchDir tmp;
  fs::path dir = tmp.path() / "builtin" / "hivekit";
  testsupport::WriteFile(dir / "skills/hivekit/SKILL.md", "an older text");
  ASSERT_TRUE(WriteHivekitSkill(dir));
  for (const File& file : HivekitSkillFiles())
    EXPECT_EQ(testsupport::ReadFile(dir / file.Path), file.Content) << file.Path;

  // A file where a folder must go is an error that names the path.
  testsupport::WriteFile(tmp.path() / "blocked", "x");
  auto st = WriteHivekitSkill(tmp.path() / "blocked");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("write " + (tmp.path() / "blocked").string()),
            std::string::npos)
      << st.error().message();
}

}  // namespace
}  // namespace hivekit::builtin
