/*
 * Turns one AgentDefinition row into paths and into edits of an agent's files. Skills, command and
 * MCP paths all go through Resolve, which joins the row's path parts onto the base folder of the
 * scope. The MCP operations share one order: settle format none, map the scope with
 * ResolveMcpScope, get the file of the mapped scope, then pick the TOML or JSON function of the
 * mcp package. No path is kept between calls here, so a changed working directory shows in the
 * next one.
 */
#include <algorithm>
#include <system_error>

#include "agent/agent.hpp"
#include "base/strings.hpp"
#include "logx/logx.hpp"
#include "mcp/mcp.hpp"
#include "platform/home.hpp"
#include "platform/syserror.hpp"

namespace hivekit::agent {

namespace {

namespace fs = std::filesystem;

// The scope's base folder; empty (so the path stays relative) when it cannot be found.
fs::path Base(std::string_view scope) {
  if (scope == model::kScopeProject) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? fs::path() : cwd;
  }
  auto home = platform::HomeDir();
  return home ? *home : fs::path();
}

fs::path Resolve(const PathSpec& spec, std::string_view scope) {
  fs::path out = Base(scope);
  // The same test as in Base, so folder and parts belong to one scope; an unknown scope counts as
  // user in both. For the cursor row, project scope in /work gives /work/.agents/skills, user
  // scope gives ~/.cursor/skills.
  for (const std::string& part : scope == model::kScopeProject ? spec.Project : spec.User)
    out /= part;
  return out;
}

// Names come from lock files, which a project commits; a name that is not one
// plain folder name would reach outside the skills folder.
bool IsPlainName(std::string_view name) {
  // An empty name or "." would make the target the skills folder itself, ".." its parent. Both
  // slashes are refused on every platform.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

std::string NoMcp(const AgentDefinition& def) {
  return Sprintf("Agent %s 不支持 MCP 配置", def.Name.c_str());
}

}  // namespace

std::string_view ScopeLabel(std::string_view scope) {
  if (scope == model::kScopeUser) return "用户级";
  if (scope == model::kScopeProject) return "项目级";
  return "";
}

bool BaseAgentAdapter::Detect() const {
  auto home = platform::HomeDir();
  if (!home) return false;
  fs::path dir = *home;
  for (const std::string& part : def_.DetectDir) dir /= part;
  std::error_code ec;
  // The final link is not followed, so a dangling link still counts as present. Other lookup
  // errors, such as a denied folder, set ec and count as absent.
  return fs::symlink_status(dir, ec).type() != fs::file_type::not_found && !ec;
}

fs::path BaseAgentAdapter::GetSkillsDir(std::string_view scope) const {
  return Resolve(def_.Skills, scope);
}

fs::path BaseAgentAdapter::GetCommandsDir(std::string_view scope) const {
  // A row that shares the folder has empty Commands, which would resolve to the bare base folder;
  // hence the flag.
  return Resolve(def_.CommandsSameAsSkills ? def_.Skills : def_.Commands, scope);
}

Result<fs::path> BaseAgentAdapter::GetMcpConfigPath(std::string_view scope) const {
  if (def_.Mcp.Format == McpFormat::kNone) return Fail(NoMcp(def_));
  // The scope is taken literally, so callers map it first: for codex, "project" here gives
  // ./.codex/config.toml although that row lists only "user".
  return Resolve(def_.Mcp.Path, scope);
}

std::string BaseAgentAdapter::ResolveMcpScope(std::string_view scope, bool warn) const {
  const auto& scopes = def_.Mcp.Scopes;
  // Format none hands the scope back unchanged and without a warning, as there is no file to fall
  // back to.
  if (def_.Mcp.Format == McpFormat::kNone ||
      std::find(scopes.begin(), scopes.end(), scope) != scopes.end())
    return std::string(scope);
  // Codex lists only "user", so "project" becomes "user". A row with no scopes at all falls back
  // to user as well.
  std::string fallback = scopes.empty() ? std::string(model::kScopeUser) : scopes.front();
  if (warn)
    logx::Warn(Sprintf("%s 不支持%s MCP 配置，已回落到 %s", def_.DisplayName.c_str(),
                       std::string(ScopeLabel(scope)).c_str(), fallback.c_str()));
  return fallback;
}

Status BaseAgentAdapter::RemoveSkill(std::string_view name, std::string_view scope) const {
  // Built ahead of the check only because the refusal prints it. The deletion must stay below the
  // check: joining an absolute name drops the skills folder from the path.
  fs::path target = GetSkillsDir(scope) / std::string(name);
  if (!IsPlainName(name))
    return Fail(Sprintf("remove skill %s: 拒绝清理可疑的安装目标路径: %s", Quote(name).c_str(),
                        target.c_str()));
  // remove_all deletes a link itself, never what it points to.
  std::error_code ec;
  fs::remove_all(target, ec);
  if (ec) return Wrap("remove skill " + Quote(name), platform::PathError("remove", target, ec));
  return {};
}

InjectResult BaseAgentAdapter::InjectMcpServer(std::string_view server_name,
                                               const model::McpServerConfig& config,
                                               std::string_view scope) const {
  if (def_.Mcp.Format == McpFormat::kNone) return {std::string(scope), Fail(NoMcp(def_))};
  // Only writing warns about a fallback; removal and reading map the scope silently, to the same
  // file.
  std::string used = ResolveMcpScope(scope, true);
  auto file = GetMcpConfigPath(used);
  if (!file) return {used, Fail(file.error())};
  Status outcome = def_.Mcp.Format == McpFormat::kToml
                       ? mcp::InjectTomlMcpServer(*file, server_name, config)
                       : mcp::InjectMcpConfig(*file, server_name, config);
  return {used, std::move(outcome)};
}

Status BaseAgentAdapter::RemoveMcpServer(std::string_view server_name,
                                         std::string_view scope) const {
  // Success, where the inject fails: with no managed file there is nothing to take out.
  if (def_.Mcp.Format == McpFormat::kNone) return {};
  // The mapping matches the inject, so a server added under a fallback scope is found again.
  // Removing under "project" from codex therefore edits the user file.
  auto file = GetMcpConfigPath(ResolveMcpScope(scope, false));
  if (!file) return Fail(file.error());
  return def_.Mcp.Format == McpFormat::kToml ? mcp::RemoveTomlMcpServer(*file, server_name)
                                             : mcp::RemoveMcpConfig(*file, server_name);
}

Result<std::optional<model::McpServerConfig>> BaseAgentAdapter::ReadMcpServer(
    std::string_view server_name, std::string_view scope) const {
  if (def_.Mcp.Format == McpFormat::kNone) return std::optional<model::McpServerConfig>();
  auto file = GetMcpConfigPath(ResolveMcpScope(scope, false));
  if (!file) return Fail(file.error());
  return def_.Mcp.Format == McpFormat::kToml ? mcp::ReadTomlMcpServer(*file, server_name)
                                             : mcp::ReadMcpConfig(*file, server_name);
}

}  // namespace hivekit::agent
