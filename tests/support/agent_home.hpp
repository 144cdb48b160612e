// A sandboxed agent home: a temporary $HOME and a temporary project folder that
// is the working directory while the object lives, plus realistic configuration
// files as the agents themselves write them. Header only.
//
//   AgentHome env;
//   WriteFile(env.home() / ".claude.json", kClaudeUserJson);
//   WriteFile(env.home() / ".codex" / "config.toml", kCodexConfigToml);
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/home_sandbox.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::testsupport {

class AgentHome {
 public:
  AgentHome() : old_cwd_(std::filesystem::current_path()) {
    std::filesystem::current_path(project_.path());
  }
  ~AgentHome() {
    std::error_code ec;
    std::filesystem::current_path(old_cwd_, ec);
  }
  AgentHome(const AgentHome&) = delete;
  AgentHome& operator=(const AgentHome&) = delete;

  const std::filesystem::path& home() const { return home_.path(); }
  const std::filesystem::path& project() const { return project_.path(); }

 private:
  HomeSandbox home_;
  ScratchDir project_;
  std::filesystem::path old_cwd_;
};

// ~/.claude/settings.json with permissions, hooks and environment.
inline constexpr char kClaudeSettingsJson[] = R"json({
  "$schema": "https://json.schemastore.org/claude-code-settings.json",
  "permissions": {
    "allow": ["Bash(npm run lint)", "Bash(git diff:*)", "Read(~/.zshrc)"],
    "deny": ["Read(./.env)", "Read(./secrets/**)"]
  },
  "hooks": {
    "PostToolUse": [
      {
        "matcher": "Edit|Write",
        "hooks": [{"type": "command", "command": "prettier --write \"$CLAUDE_FILE_PATHS\""}]
      }
    ]
  },
  "model": "claude-sonnet-4-5",
  "env": {"DISABLE_TELEMETRY": "1"}
}
)json";

// ~/.claude.json as Claude Code keeps it: its own state, per-project records
// (with project servers of their own) and the user-level "mcpServers".
inline constexpr char kClaudeUserJson[] = R"json({
  "numStartups": 42,
  "installMethod": "native",
  "autoUpdates": false,
  "userID": "5f2c9a0e8b7d4c3a",
  "tipsHistory": {"theme-command": 7, "memory-command": 3},
  "projects": {
    "/home/dev/work/app": {
      "allowedTools": [],
      "mcpServers": {"local-db": {"type": "stdio", "command": "pg-mcp", "args": [], "env": {}}},
      "hasTrustDialogAccepted": true,
      "lastCost": 0.4215,
      "lastDuration": 183000
    }
  },
  "mcpServers": {
    "github": {
      "type": "http",
      "url": "https://api.githubcopilot.com/mcp/",
      "headers": {"Authorization": "Bearer ${GITHUB_TOKEN}"}
    }
  },
  "firstStartTime": "2025-06-01T08:12:44.512Z"
}
)json";

// ~/.codex/config.toml with comments, model settings, a trusted project and
// servers written by Codex in its own lower-case form.
inline constexpr char kCodexConfigToml[] = R"toml(# Codex CLI configuration
model = "gpt-5-codex"
model_reasoning_effort = "high"
approval_policy = "on-request"
sandbox_mode = "workspace-write"

# Projects I trust
[projects."/home/dev/work/app"]
trust_level = "trusted"

[mcp_servers.context7]
command = "npx"
args = ["-y", "@upstash/context7-mcp"]
startup_timeout_sec = 20

[mcp_servers.context7.env]
CONTEXT7_API_KEY = "ctx7-secret"

[mcp_servers.figma]
url = "https://mcp.figma.com/mcp"
bearer_token_env_var = "FIGMA_OAUTH_TOKEN"
http_headers = { "X-Figma-Region" = "us-east-1" }
)toml";

}  // namespace hivekit::testsupport
