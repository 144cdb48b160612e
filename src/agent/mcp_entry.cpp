/*
 * Carries a server's entry out of an agent's file and back, keeping its own text beside the parsed
 * record. The read maps the scope and picks the reader by format; the restore writes the text if
 * it has one in the agent's format and otherwise leaves the record to the adapter's inject.
 */
#include "agent/mcp_entry.hpp"

namespace hivekit::agent {

Result<std::optional<mcp::StoredServer>> ReadMcpEntry(const AgentAdapter& adapter,
                                                      std::string_view server_name,
                                                      std::string_view scope) {
  McpFormat format = adapter.Definition().Mcp.Format;
  if (format == McpFormat::kNone) return std::optional<mcp::StoredServer>();
  HK_TRY_ASSIGN(auto file, adapter.GetMcpConfigPath(adapter.ResolveMcpScope(scope, false)));
  return format == McpFormat::kToml ? mcp::ReadTomlMcpEntry(file, server_name)
                                    : mcp::ReadMcpEntry(file, server_name);
}

InjectResult RestoreMcpEntry(const AgentAdapter& adapter, std::string_view server_name,
                             const mcp::StoredServer& stored, std::string_view scope) {
  McpFormat format = adapter.Definition().Mcp.Format;
  bool toml = format == McpFormat::kToml;
  // Format none picks Json here, but the test below returns before that text is used; the
  // adapter's inject then reports the refusal.
  const std::string& text = toml ? stored.Toml : stored.Json;
  // A stash from before entries were kept, or one whose entry is in the other
  // format, has only the record to give.
  if (format == McpFormat::kNone || text.empty())
    return adapter.InjectMcpServer(server_name, stored.Config, scope);
  // This path bypasses InjectMcpServer, so it must ask for the fallback warning itself.
  std::string used = adapter.ResolveMcpScope(scope, true);
  auto file = adapter.GetMcpConfigPath(used);
  if (!file) return {used, Fail(file.error())};
  Status outcome = toml ? mcp::RestoreTomlMcpEntry(*file, server_name, text)
                        : mcp::RestoreMcpEntry(*file, server_name, text);
  return {used, std::move(outcome)};
}

}  // namespace hivekit::agent
