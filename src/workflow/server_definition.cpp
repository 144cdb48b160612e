/*
 * Turns one MCP server configuration into a folder holding a .mcp.json and hands that folder back
 * as a local source. Scope and name decide the folder, so writing the same name again in one scope
 * replaces the file, and a recorded source is recognized by computing the folder anew. The name is
 * validated before a path is built from it.
 */
#include "workflow/server_definition.hpp"

#include <system_error>

#include "base/json.hpp"
#include "config/config.hpp"
#include "fsx/fsx.hpp"
#include "installer/installer.hpp"
#include "mcp/mcp.hpp"

namespace hivekit::workflow {

namespace fs = std::filesystem;

namespace {

constexpr char kFolder[] = "mcp-servers";

// The definition folder of the project scope, relative to the project.
fs::path ProjectRelative(std::string_view name) {
  return fs::path(".hivekit") / kFolder / std::string(name);
}

}  // namespace

Result<fs::path> ServerDefinitionDir(std::string_view scope, std::string_view name) {
  HK_TRY(installer::ValidateName(name));
  if (scope == model::kScopeProject) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return Fail("resolve working directory: " + ec.message());
    return cwd / ProjectRelative(name);
  }
  HK_TRY_ASSIGN(auto data, config::GetDataDir());
  return data / kFolder / std::string(name);
}

Result<source::ParsedSource> WriteServerDefinition(std::string_view scope, std::string_view name,
                                                   const model::McpServerConfig& server) {
  HK_TRY_ASSIGN(auto dir, ServerDefinitionDir(scope, name));
  // Checked before the write, so a rejected server leaves an earlier definition as it was.
  HK_TRY(mcp::RequireTransport(mcp::ServerMap{{std::string(name), server}}));
  model::ordered_json doc{{"mcpServers", {{std::string(name), model::ToJSON(server)}}}};
  HK_TRY_ASSIGN(auto text, EncodeJSON(doc, JsonStyle::kIndented));
  HK_TRY(fsx::AtomicWritePrivate(dir / ".mcp.json", text + "\n"));
  HK_TRY_ASSIGN(auto parsed, source::ParseLocalSource(dir));
  if (scope == model::kScopeProject) {
    // Recorded as the project holds it, so that its lock file restores it
    // wherever the project is checked out.
    parsed.LockSource = model::LockSource{};
    // URL stays empty, since ParsedSourceFromLock keeps a relative record as it is only then. For
    // the name foo, Path is .hivekit/mcp-servers/foo.
    parsed.LockSource.Type = "local";
    parsed.LockSource.Path = ProjectRelative(name).string();
  }
  return parsed;
}

bool IsServerDefinition(std::string_view scope, std::string_view name,
                        const model::LockSource& src) {
  if (src.Type != "local") return false;
  auto dir = ServerDefinitionDir(scope, name);
  if (!dir) return false;
  const fs::path recorded = src.URL.empty() ? fs::path(src.Path) : fs::path(src.URL);
  std::error_code ec;
  // A relative record is resolved against the working folder. equivalent asks the file system, so
  // folders that don't exist give false.
  return fs::equivalent(fs::absolute(recorded, ec), *dir, ec);
}

}  // namespace hivekit::workflow
