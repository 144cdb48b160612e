// builtin: the resources that ship inside the executable. Today that is the
// program's own "hivekit" skill, which teaches coding agents how to use the
// program; the first-run bootstrap writes it out and installs it like any
// local resource.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace hivekit::builtin {

// One file of a built-in resource: its path below the resource folder ("/"
// separated) and its bytes.
struct File {
  std::string_view Path;
  std::string_view Content;
};

// The name of the program's own skill resource.
inline constexpr char kHivekitSkillName[] = "hivekit";

// The files of the "hivekit" skill resource: its manifest and its SKILL.md, in
// the layout an install reads (.claude-plugin/plugin.json, skills/hivekit/SKILL.md).
std::span<const File> HivekitSkillFiles();

// Writes the "hivekit" skill resource into `dir` (created when missing), each
// file replaced atomically; files already there that are not part of it stay.
// Error: "write <path>: ...".
Status WriteHivekitSkill(const std::filesystem::path& dir);

}  // namespace hivekit::builtin
