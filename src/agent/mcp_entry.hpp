// agent: an MCP server read from and put back into an agent's file whole, for
// disable and enable. Paths and scopes are the adapter's, as for its own MCP
// operations.
#pragma once

#include <optional>
#include <string_view>

#include "agent/agent.hpp"
#include "base/error.hpp"
#include "mcp/mcp.hpp"

namespace hivekit::agent {

// The server as the agent's MCP file of the resolved scope holds it: its record
// and its own text in the file's format; nullopt when absent (always for an
// agent without MCP configuration).
Result<std::optional<mcp::StoredServer>> ReadMcpEntry(const AgentAdapter& adapter,
                                                      std::string_view server_name,
                                                      std::string_view scope);

// Puts a server read by ReadMcpEntry back as it was: its text in the file's
// format when it has one, else its record as InjectMcpServer writes it.
InjectResult RestoreMcpEntry(const AgentAdapter& adapter, std::string_view server_name,
                             const mcp::StoredServer& stored, std::string_view scope);

}  // namespace hivekit::agent
