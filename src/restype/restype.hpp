// restype: decides which of the three resource types ("skill", "mcp", "plugin")
// a resource is installed or published as. The type may be declared by the
// --type option, the registry's publish metadata or an earlier lock entry, and
// is also inferred from what the resource folder holds; this package combines
// them, refuses combinations that could only install badly, and turns its
// refusals into command errors with a suggestion.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/model.hpp"
#include "model/result.hpp"

namespace hivekit::restype {

// The four ways resolution can refuse; callers test the kind, not the text.
enum class ErrorKind {
  kUnknownType,   // "未知的资源类型"
  kTypeConflict,  // "声明类型与包内组件冲突"
  kTypeChanged,   // "资源类型发生变化"
  kNoComponents,  // "没有可安装组件"
};

// The fixed text of a kind.
std::string_view KindText(ErrorKind kind);

// The payload that every refusal of Resolve carries on its hivekit::Error; the
// Error's own text is `Message`. Read it with err.As<restype::Error>().
struct Error {
  ErrorKind Kind{};
  std::string Message{};
  std::string Suggestion{};
};

// True when `err` (through any wrapping) is a refusal of this package of `kind`.
bool IsKind(const hivekit::Error& err, ErrorKind kind);

// Which installable components a resource has.
struct Components {
  bool Skills = false;
  bool Commands = false;
  bool Agents = false;
  bool Hooks = false;
  bool McpServers = false;
  bool Known = false;  // a folder was scanned; consistency is judged only then
};

struct ResolveInput {
  bool Publishing = false;     // publish must never reconcile a wrong declaration silently
  std::string FlagType{};      // --type, or empty
  std::string MetadataType{};  // type in the registry's publish metadata, or empty
  std::string LockType{};      // type of the existing lock entry, or empty
  model::PluginJson Manifest{};
  std::filesystem::path Dir{};  // the resource folder, or empty when there is none to scan
};

struct Resolution {
  std::string Type{};                   // "skill", "mcp" or "plugin"
  std::vector<std::string> Warnings{};  // at most one; the caller prints each and goes on
};

// The type to install or publish as, or a refusal whose payload is an Error above.
Result<Resolution> Resolve(const ResolveInput& in);

// Whether the manifest makes the folder itself its one skill: its skills path
// (a single one) is the folder, and a SKILL.md sits at the folder's top. Such a
// folder's sub-folders (agents/, hooks/, scripts/ ...) are the skill's own
// files, never components of their own, so Resolve does not scan it.
bool IsSkillFolder(const std::filesystem::path& dir, const model::PluginJson& manifest);

// The components found on disk at their conventional places (symbolic links do not
// count); all false for an empty path. `Known` is left false.
Components ScanComponents(const std::filesystem::path& dir);

// The type a component set implies, or empty when it holds nothing installable.
std::string InferType(const Components& c);

// The command error for a failure of Resolve: the refusal's message and suggestion,
// or the error's text alone when it is no refusal of this package.
model::CommandError RestypeCommandError(const hivekit::Error& err);

// A failed CommandResult carrying RestypeCommandError(err).
model::CommandResult RestypeCommandResult(const hivekit::Error& err);

}  // namespace hivekit::restype
