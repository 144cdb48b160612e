/*
 * Exposes file contents compiled into the executable as views in a constant table, and writes that
 * table below a given folder in its listed order.
 */
#include "builtin/builtin.hpp"

#include <array>
#include <cstddef>

#include "fsx/fsx.hpp"

namespace hivekit::builtin {

namespace {

// kEmbedded0: skills/hivekit/SKILL.md, kEmbedded1: skills/hivekit/plugin.json.
#include "builtin_files.inc"

std::string_view Bytes(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

const std::array<File, 2> kHivekitSkill{{
    {".claude-plugin/plugin.json", Bytes(kEmbedded1, kEmbedded1Size)},
    {"skills/hivekit/SKILL.md", Bytes(kEmbedded0, kEmbedded0Size)},
}};

}  // namespace

std::span<const File> HivekitSkillFiles() { return kHivekitSkill; }

// Stops at the first file that fails; files written before it stay in place.
Status WriteHivekitSkill(const std::filesystem::path& dir) {
  for (const File& file : HivekitSkillFiles()) {
    std::filesystem::path path = dir / file.Path;
    if (auto st = fsx::AtomicWriteText(path, file.Content); !st)
      return Wrap("write " + path.string(), st.error());
  }
  return {};
}

}  // namespace hivekit::builtin
