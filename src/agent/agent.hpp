// agent: the fixed table of supported coding agents - where each keeps skills,
// slash commands and MCP servers in the user and project scopes - and the
// adapters through which every other package reaches an agent. The adapters
// answer path questions, detect the agent, remove an installed skill folder and
// edit the agent's MCP file through the mcp package.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/model.hpp"

namespace hivekit::agent {

// A path below the home directory (User) or the working directory (Project).
struct PathSpec {
  std::vector<std::string> User;
  std::vector<std::string> Project;
};

enum class McpFormat {
  kJson,  // an object "mcpServers" in a JSON file
  kToml,  // a table "mcp_servers" in a TOML file
  kNone,  // no MCP configuration the program manages
};

// "json", "toml" or "none".
std::string_view McpFormatName(McpFormat format);

struct McpSpec {
  McpFormat Format = McpFormat::kNone;
  PathSpec Path;                    // the MCP configuration file
  std::vector<std::string> Scopes;  // scopes the agent reads servers in; the first is the fallback
};

struct AgentDefinition {
  std::string Name;                    // identifier used by --agent and in lock files
  std::string DisplayName;             // shown to people
  std::vector<std::string> DetectDir;  // below home; present means installed
  PathSpec Skills;                     // one sub-folder per skill
  PathSpec Commands;                   // slash-command files (empty when same as skills)
  bool CommandsSameAsSkills = false;
  McpSpec Mcp;
  // The agent lists a skill whose real folder lies below a Claude plugin
  // manifest as "<plugin>:<skill>", following links to find it (Codex).
  bool PrefixesSkillsBelowManifests = false;
};

// The whole table, in the order of listings, detection and help texts.
const std::vector<AgentDefinition>& AgentDefinitions();

// "用户级" for "user", "项目级" for "project", empty otherwise.
std::string_view ScopeLabel(std::string_view scope);

// The outcome of an inject: the scope actually used (also on failure) and the result.
struct InjectResult {
  std::string Scope;
  Status Outcome;
};

// The operations every agent offers. Paths are worked out on each call from the
// home directory and the current working directory.
class AgentAdapter {
 public:
  virtual ~AgentAdapter() = default;

  virtual const AgentDefinition& Definition() const = 0;
  // The definition's Name.
  virtual const std::string& Name() const = 0;
  // True when ~/<DetectDir> exists (any kind of entry).
  virtual bool Detect() const = 0;
  virtual std::filesystem::path GetSkillsDir(std::string_view scope) const = 0;
  // The skills folder when commands share it.
  virtual std::filesystem::path GetCommandsDir(std::string_view scope) const = 0;
  // The MCP file of exactly this scope; "Agent <name> 不支持 MCP 配置" for format none.
  virtual Result<std::filesystem::path> GetMcpConfigPath(std::string_view scope) const = 0;
  // The scope the agent's MCP file is used in for `scope` (its first MCP scope when it
  // lacks `scope`), logging the fallback warning when `warn`.
  virtual std::string ResolveMcpScope(std::string_view scope, bool warn) const = 0;
  // Deletes <skills dir>/<name> with everything below it; missing is no error. A
  // name that is not one plain path element is refused.
  virtual Status RemoveSkill(std::string_view name, std::string_view scope) const = 0;
  // Adds or replaces the server in the MCP file of the resolved scope (with warning).
  virtual InjectResult InjectMcpServer(std::string_view server_name,
                                       const model::McpServerConfig& config,
                                       std::string_view scope) const = 0;
  // Removes the server from the MCP file of the resolved scope; nothing for format none.
  virtual Status RemoveMcpServer(std::string_view server_name, std::string_view scope) const = 0;
  // The server's definition, nullopt when absent (always for format none).
  virtual Result<std::optional<model::McpServerConfig>> ReadMcpServer(
      std::string_view server_name, std::string_view scope) const = 0;
};

// Implements every operation from one table row.
class BaseAgentAdapter : public AgentAdapter {
 public:
  explicit BaseAgentAdapter(AgentDefinition def) : def_(std::move(def)) {}

  const AgentDefinition& Definition() const override { return def_; }
  const std::string& Name() const override { return def_.Name; }
  bool Detect() const override;
  std::filesystem::path GetSkillsDir(std::string_view scope) const override;
  std::filesystem::path GetCommandsDir(std::string_view scope) const override;
  Result<std::filesystem::path> GetMcpConfigPath(std::string_view scope) const override;
  std::string ResolveMcpScope(std::string_view scope, bool warn) const override;
  Status RemoveSkill(std::string_view name, std::string_view scope) const override;
  InjectResult InjectMcpServer(std::string_view server_name, const model::McpServerConfig& config,
                               std::string_view scope) const override;
  Status RemoveMcpServer(std::string_view server_name, std::string_view scope) const override;
  Result<std::optional<model::McpServerConfig>> ReadMcpServer(
      std::string_view server_name, std::string_view scope) const override;

 private:
  AgentDefinition def_;
};

// Forwards every operation unchanged to a base adapter; the named agents below
// have their own type so that agent-specific behaviour has a home.
class ForwardingAdapter : public AgentAdapter {
 public:
  explicit ForwardingAdapter(AgentDefinition def) : base_(std::move(def)) {}

  const AgentDefinition& Definition() const override { return base_.Definition(); }
  const std::string& Name() const override { return base_.Name(); }
  bool Detect() const override { return base_.Detect(); }
  std::filesystem::path GetSkillsDir(std::string_view scope) const override {
    return base_.GetSkillsDir(scope);
  }
  std::filesystem::path GetCommandsDir(std::string_view scope) const override {
    return base_.GetCommandsDir(scope);
  }
  Result<std::filesystem::path> GetMcpConfigPath(std::string_view scope) const override {
    return base_.GetMcpConfigPath(scope);
  }
  std::string ResolveMcpScope(std::string_view scope, bool warn) const override {
    return base_.ResolveMcpScope(scope, warn);
  }
  Status RemoveSkill(std::string_view name, std::string_view scope) const override {
    return base_.RemoveSkill(name, scope);
  }
  InjectResult InjectMcpServer(std::string_view server_name, const model::McpServerConfig& config,
                               std::string_view scope) const override {
    return base_.InjectMcpServer(server_name, config, scope);
  }
  Status RemoveMcpServer(std::string_view server_name, std::string_view scope) const override {
    return base_.RemoveMcpServer(server_name, scope);
  }
  Result<std::optional<model::McpServerConfig>> ReadMcpServer(
      std::string_view server_name, std::string_view scope) const override {
    return base_.ReadMcpServer(server_name, scope);
  }

 private:
  BaseAgentAdapter base_;
};

class ClaudeCodeAdapter : public ForwardingAdapter {
  using ForwardingAdapter::ForwardingAdapter;
};
class CursorAdapter : public ForwardingAdapter {
  using ForwardingAdapter::ForwardingAdapter;
};
class CodexAdapter : public ForwardingAdapter {
  using ForwardingAdapter::ForwardingAdapter;
};

// Every adapter, created once in table order and shared read-only.
const std::vector<const AgentAdapter*>& AllAdapters();
// The adapters whose Detect() is true, in table order.
std::vector<const AgentAdapter*> DetectAgents();
// The adapter named exactly `name`; otherwise
// "不支持的 Agent: <name>。支持的 Agent: <all names joined by ", ">".
Result<const AgentAdapter*> GetAdapter(std::string_view name);
// All names in table order.
std::vector<std::string> GetAllAgentNames();

}  // namespace hivekit::agent
