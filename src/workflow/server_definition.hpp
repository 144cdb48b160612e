// One MCP server given on the command line (`add --mcp`), as the agents' own
// `mcp add` take it, kept as a small resource folder whose only file is its
// .mcp.json: under ~/.hivekit for the user scope, inside the project for the
// project scope, so that the project's lock file restores it elsewhere. The
// folder then installs, lists, switches off and on, and goes, as any MCP
// resource does.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "model/model.hpp"
#include "source/source.hpp"

namespace hivekit::workflow {

// Where the definition of the server `name` lives: ~/.hivekit/mcp-servers/<name>
// for the user scope, .hivekit/mcp-servers/<name> in the working folder (the
// project) for the project scope. Errors: installer::ValidateName's, the home
// or working folder's.
Result<std::filesystem::path> ServerDefinitionDir(std::string_view scope, std::string_view name);

// Writes {"mcpServers": {name: server}} as that folder's .mcp.json, owner-only
// (its env and header values may be secrets), replacing an earlier one, and
// returns the folder as the source to install. The project scope records the
// folder relative to the project. Errors: ServerDefinitionDir's,
// mcp::RequireTransport's, the write's.
Result<source::ParsedSource> WriteServerDefinition(std::string_view scope, std::string_view name,
                                                   const model::McpServerConfig& server);

// Whether `src` is the folder ServerDefinitionDir names for `name` in `scope`.
bool IsServerDefinition(std::string_view scope, std::string_view name,
                        const model::LockSource& src);

}  // namespace hivekit::workflow
