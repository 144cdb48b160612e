#include "mcp/mcp.hpp"

namespace hivekit::mcp {

namespace {

// Both placeholders point at the resource root: the copy a server runs from is
// also where it keeps its data.
constexpr std::string_view kPlaceholders[] = {"${CLAUDE_PLUGIN_ROOT}", "${CLAUDE_PLUGIN_DATA}"};

std::string Fill(std::string_view root, std::string s) {
  for (std::string_view placeholder : kPlaceholders) {
    for (size_t at = s.find(placeholder); at != std::string::npos;
         at = s.find(placeholder, at + root.size()))
      s.replace(at, placeholder.size(), root);
  }
  return s;
}

}  // namespace

model::McpServerConfig ReplacePlaceholders(std::string_view root,
                                           const model::McpServerConfig& server) {
  model::McpServerConfig out = server;
  out.Command = Fill(root, out.Command);
  for (std::string& arg : out.Args) arg = Fill(root, arg);
  for (auto& [key, value] : out.Env) value = Fill(root, value);
  out.URL = Fill(root, out.URL);
  for (auto& [key, value] : out.Headers) value = Fill(root, value);
  return out;
}

}  // namespace hivekit::mcp
