// Agents' MCP files are edited by several runs at once (adds from different
// projects all edit Codex's one user config) and by the agents themselves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.hpp"
#include "mcp/mcp.hpp"
#include "support/agent_home.hpp"
#include "support/home_sandbox.hpp"

namespace hivekit::mcp {
namespace {

namespace fs = std::filesystem;
using testsupport::WriteFile;

// Pairs a file format with its starting text and its inject and read functions, so one test body
// can run the same load on JSON and TOML.
struct Format {
  std::string label;
  std::string file;
  std::string content;
  std::function<Status(const fs::path&, const std::string&, const model::McpServerConfig&)> inject;
  std::function<Result<std::optional<model::McpServerConfig>>(const fs::path&, const std::string&)>
      read;
};

TEST(SharedEditTest, ConcurrentInjectsKeepEveryServer) {
  const Format formats[] = {
      {"json", ".claude.json", testsupport::kClaudeUserJson,
       [](auto& f, auto& n, auto& s) { return InjectMcpConfig(f, n, s); },
       [](auto& f, auto& n) { return ReadMcpConfig(f, n); }},
      {"toml", ".codex/config.toml", testsupport::kCodexConfigToml,
       [](auto& f, auto& n, auto& s) { return InjectTomlMcpServer(f, n, s); },
       [](auto& f, auto& n) { return ReadTomlMcpServer(f, n); }},
  };
  for (const Format& format : formats) {
    testsupport::HomeSandbox home;
    const fs::path file = home.path() / format.file;
    WriteFile(file, format.content);
    model::McpServerConfig server;
    server.Command = "node";
    std::vector<std::thread> runs;
    // Six threads add four servers each, s0-0 to s5-3, 24 in all. If two injects started from the
    // same old text, the later write would drop the earlier one's server.
    for (int i = 0; i < 6; ++i)
      runs.emplace_back([&, i] {
        // `i` is captured by value because the loop goes on changing it; the rest may be
        // references, as the threads are joined before those objects go away.
        for (int j = 0; j < 4; ++j)
          EXPECT_TRUE(format.inject(file, Sprintf("s%d-%d", i, j), server)) << format.label;
      });
    for (auto& t : runs) t.join();
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 4; ++j) {
        auto found = format.read(file, Sprintf("s%d-%d", i, j));
        // A failure here means the file no longer reads; an empty optional below means a single
        // server was lost.
        ASSERT_TRUE(found) << format.label << ": " << found.error().message();
        EXPECT_TRUE(found->has_value()) << format.label << " lost s" << i << "-" << j;
      }
  }
}

}  // namespace
}  // namespace hivekit::mcp
