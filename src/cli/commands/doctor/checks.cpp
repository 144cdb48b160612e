// The checks that compare the scope's lock file with the agents' folders and
// MCP files, and the check for the program's own skill.
#include "cli/commands/doctor/checks.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <system_error>

#include "agent/agent.hpp"
#include "base/decode.hpp"
#include "base/jsondepth.hpp"
#include "base/strings.hpp"
#include "fsx/fsx.hpp"
#include "lock/lock.hpp"
#include "platform/file.hpp"
#include "tomlx/tomlx.hpp"

namespace hivekit::cli::doctor {

namespace {

namespace fs = std::filesystem;

// Walks the lock file's enabled installations of one resource type and turns the problems a
// visitor collects into a CheckResult. CheckInstallations owns that walk and the verdict; the
// skill checks look at folders through it, while the MCP checks parse the agent's file into a
// ServerMap and look up the recorded servers there. Parsing keeps two kinds of trouble apart: a
// file that cannot be read or parsed is an error, but a JSON entry the agent would skip stays in
// the map with its reason. CheckSlashCommands works without the lock file, from the detected
// agents and the caller's lookup.
struct Messages {
  const char* Name;
  const char* Default;  // nothing could be checked
  const char* Failed;   // "%d ..." with the number of problems
  const char* Passed;
};

// The frame checks 2, 4, 5 and 6 share: every enabled installation of every
// resource of `type` in the scope's lock file goes to `visit`, which adds its
// problems; an unreadable lock file leaves nothing to check.
CheckResult CheckInstallations(
    const model::GlobalOptions& opts, std::string_view type, const Messages& text,
    const std::function<void(const std::string& name, const model::LockEntry& entry,
                             const model::AgentInstallation& inst,
                             std::vector<std::string>& problems)>& visit) {
  // Starts as passed with the Default text, so both early returns below report success: a scope
  // without a usable lock file is not a failed check.
  CheckResult result{text.Name, true, text.Default, std::nullopt};
  auto path = lock::GetLockPath(opts.Scope);
  if (!path) return result;
  auto lock = lock::ReadLock(*path);
  if (!lock) return result;
  std::vector<std::string> problems;
  for (const auto& [name, entry] : lock->Resources) {
    if (entry.Type != type) continue;
    for (const model::AgentInstallation& inst : entry.Installations) {
      // Disabling takes the skill folders and servers out of the agent on purpose, so their
      // absence must not count as a problem.
      if (inst.Disabled) continue;
      visit(name, entry, inst, problems);
    }
  }
  // Also reached when no entry has this type or every installation is disabled: the visitor never
  // ran, and the Passed text is shown.
  if (problems.empty()) {
    result.Message = text.Passed;
    return result;
  }
  result.Pass = false;
  // Failed is used as the format string itself, so it must hold exactly one %d and no other
  // conversion. The details go into Suggestion, joined in lock file order.
  result.Message = Sprintf(text.Failed, static_cast<int>(problems.size()));
  result.Suggestion = Join(problems, "; ");
  return result;
}

// The skill folders a skill entry puts into an agent: its sub-skills, or itself.
std::vector<std::string> SkillNames(const std::string& name, const model::LockEntry& entry) {
  return entry.SubSkills.empty() ? std::vector<std::string>{name} : entry.SubSkills;
}

// Names a skill in a report: resource "a" with skill "a" gives "a", and with sub-skill "b" gives
// "a/b".
std::string Label(const std::string& resource, const std::string& skill) {
  return skill == resource ? resource : resource + "/" + skill;
}

// An entry that records no server names stands for one server named like the resource, the same
// fallback DisableMcp uses when it removes servers.
std::vector<std::string> ServerNames(const std::string& name, const model::LockEntry& entry) {
  return entry.McpServerNames.empty() ? std::vector<std::string>{name} : entry.McpServerNames;
}

// Accepts a null pointer, so the result of a member lookup can be passed straight in. A string of
// blanks counts as empty.
bool IsNonEmptyString(const model::ordered_json* v) {
  return v != nullptr && v->is_string() && !TrimSpace(v->get_ref<const std::string&>()).empty();
}

// An empty array passes, since all_of holds for an empty range.
bool IsStringList(const model::ordered_json& v) {
  return v.is_array() &&
         std::all_of(v.begin(), v.end(), [](const auto& e) { return e.is_string(); });
}

// Iterating a JSON object yields its values, so this tests the values and not the keys. An empty
// object passes.
bool IsStringMap(const model::ordered_json& v) {
  return v.is_object() &&
         std::all_of(v.begin(), v.end(), [](const auto& e) { return e.is_string(); });
}

// Why `agent` would skip the entry of a JSON MCP file, or refuse the whole file
// over it; empty when it loads. What Claude Code, Gemini CLI and Qwen Code
// were seen to refuse: a value of the wrong kind, a type they do not know, an
// entry that names nothing to start or reach, and for Claude Code a url
// without a type.
std::string JsonEntryProblem(std::string_view agent, const model::ordered_json& entry) {
  if (!entry.is_object()) return "不是 JSON 对象";
  // A key set to null is treated like a key that is not there, so {"command": null} gets no
  // complaint about its kind.
  auto member = [&](const char* key) -> const model::ordered_json* {
    auto it = entry.find(key);
    return it == entry.end() || it->is_null() ? nullptr : &*it;
  };
  const auto* command = member("command");
  const auto* url = member("url");
  const auto* type = member("type");
  // The first problem found is returned, so the order decides the message: wrong kinds come before
  // a missing command or url.
  if (command != nullptr && !command->is_string()) return "command 不是字符串";
  if (const auto* args = member("args"); args != nullptr && !IsStringList(*args))
    return "args 不是字符串数组";
  if (const auto* env = member("env"); env != nullptr && !IsStringMap(*env))
    return "env 不是字符串映射";
  if (type != nullptr) {
    static constexpr std::string_view kTypes[] = {"stdio", "http", "sse"};
    // The is_string test has to come first, because get_ref throws on a value of another kind.
    // dump keeps the JSON quotes, so the type ws is reported as "ws" with them.
    if (!type->is_string() || std::find(std::begin(kTypes), std::end(kTypes),
                                        type->get_ref<const std::string&>()) == std::end(kTypes))
      return "未知的 type: " + type->dump();
  }
  // A url that is not a string has no message of its own: {"url": 5} alone counts as no url and
  // ends in the next return. httpUrl counts for Gemini CLI only.
  const bool has_url =
      IsNonEmptyString(url) || (agent == "gemini-cli" && IsNonEmptyString(member("httpUrl")));
  if (!IsNonEmptyString(command) && !has_url) return "既没有 command 也没有 url";
  // Past the previous test an entry without a command must have a url. So {"url": "x"} is refused
  // for claude-code but loads for the others, and adding "type": "http" clears it.
  if (agent == "claude-code" && !IsNonEmptyString(command) && type == nullptr)
    return "有 url 但没有 type（需要 \"type\": \"http\" 或 \"sse\"）";
  return {};
}

// Builds the map from a JSON file, judging each entry for `agent`. A bad entry does not fail the
// call; a document or an mcpServers value of the wrong kind does.
Result<ServerMap> ParseJsonServers(std::string_view agent, const std::string& text) {
  HK_TRY(jsonraw::CheckDepth(text));
  try {
    auto doc = model::ordered_json::parse(text);
    if (!doc.is_object()) return decode::Expected({}, "an object", decode::KindNameOfTree(doc));
    ServerMap servers;
    auto list = doc.find("mcpServers");
    // No list, or a null one, is an empty map and not an error, so each recorded server is then
    // reported as missing by name.
    if (list == doc.end() || list->is_null()) return servers;
    if (!list->is_object()) return Fail("mcpServers is not an object");
    for (const auto& [key, value] : list->items()) {
      ServerEntry entry;
      entry.Unloadable = JsonEntryProblem(agent, value);
      // If the value cannot be decoded, Config keeps its defaults and the entry is still added.
      // The server then counts as present, and Unloadable says whether the agent takes it.
      if (auto config = model::McpServerConfigFromJSON(value)) entry.Config = std::move(*config);
      servers.emplace(key, std::move(entry));
    }
    return servers;
  } catch (const nlohmann::json::exception& e) {
    // Turns the library's exceptions, such as a syntax error or empty text, into an error result,
    // so they do not escape into the check.
    return Fail(e.what());
  }
}

// Keeps string values only: { A = "x", B = 1 } gives just A. A null table, which as_table returns
// for a missing key or another kind, gives an empty map.
std::map<std::string, std::string> TomlStrings(const toml::table* table) {
  std::map<std::string, std::string> out;
  if (table == nullptr) return out;
  for (const auto& [key, value] : *table)
    if (auto s = value.value<std::string>()) out.emplace(std::string(key.str()), *s);
  return out;
}

// Why Codex would refuse its whole file over the entry: it must name exactly
// one way to the server, a command or a url.
std::string TomlEntryProblem(const model::McpServerConfig& config) {
  // Blank counts as absent. ParseTomlServers reads a value of the wrong kind as empty, so command
  // = 5 without a url ends as neither command nor url.
  const bool command = !TrimSpace(config.Command).empty();
  const bool url = !TrimSpace(config.URL).empty();
  if (command && url) return "同时有 command 和 url";
  if (!command && !url) return "既没有 command 也没有 url";
  return {};
}

// Takes no agent, unlike the JSON reader: entries of a TOML file are judged by Codex's rule alone.
Result<ServerMap> ParseTomlServers(const std::string& text) {
  toml::table doc;
  auto prepared = tomlx::Prepare(text);
  if (!prepared) return Fail(prepared.error().message());
  try {
    // Parses the prepared text, not the raw file, so Prepare has to succeed first. toml::parse
    // reports syntax errors by throwing, hence the catch.
    doc = toml::parse(*prepared);
  } catch (const toml::parse_error& e) {
    return Fail(std::string(e.description()));
  }
  ServerMap servers;
  // as_table gives null both when mcp_servers is missing and when it is not a table; either way
  // the map is empty.
  const toml::table* list = doc["mcp_servers"].as_table();
  if (list == nullptr) return servers;
  for (const auto& [key, node] : *list) {
    const toml::table* t = node.as_table();
    // One entry that is no table fails the whole file, whereas the JSON reader records such an
    // entry as unloadable and goes on.
    if (t == nullptr) return Fail("mcp_servers." + std::string(key.str()) + " is not a table");
    model::McpServerConfig config;
    config.Type = (*t)["type"].value_or(std::string());
    config.Command = (*t)["command"].value_or(std::string());
    config.URL = (*t)["url"].value_or(std::string());
    // Elements that are not strings are left out: args = ["a", 1] gives one argument.
    if (const toml::array* args = (*t)["args"].as_array())
      for (const auto& a : *args)
        if (auto s = a.value<std::string>()) config.Args.push_back(*s);
    config.Env = TomlStrings((*t)["env"].as_table());
    config.Headers = TomlStrings((*t)["http_headers"].as_table());
    // Must be worked out before the next line moves config into the map, which leaves its strings
    // unspecified.
    std::string problem = TomlEntryProblem(config);
    servers.emplace(std::string(key.str()), ServerEntry{std::move(config), std::move(problem)});
  }
  return servers;
}

}  // namespace

// Only the exact extension ".toml" selects the TOML reader; every other path is read as JSON. Both
// failures carry the path, so a message tells which file it is about.
Result<ServerMap> ReadMcpServersFromPath(std::string_view agent, const fs::path& path) {
  auto text = fsx::ReadFile(path);
  if (!text) return Wrap("read mcp config " + path.string(), text.error());
  auto servers =
      path.extension() == ".toml" ? ParseTomlServers(*text) : ParseJsonServers(agent, *text);
  if (!servers) return Wrap("parse mcp config " + path.string(), servers.error());
  return servers;
}

// Resolves agent and scope to a path and leaves the reading to ReadMcpServersFromPath.
// CheckSensitivePermissions does this resolving itself because it needs the path for its
// permission test too.
Result<ServerMap> ReadMcpServers(std::string_view agent, std::string_view scope) {
  auto adapter = agent::GetAdapter(agent);
  if (!adapter) return Wrap("get adapter " + std::string(agent), adapter.error());
  auto path = (*adapter)->GetMcpConfigPath(scope);
  if (!path) return Wrap("resolve mcp config path", path.error());
  return ReadMcpServersFromPath(agent, *path);
}

CheckResult CheckSymlinks(const model::GlobalOptions& opts) {
  static constexpr Messages kText{"Symlink 完整性", "无锁文件或无 skill 资源", "%d 个 symlink 损坏",
                                  "所有 symlink 有效"};
  return CheckInstallations(
      opts, model::kResourceTypeSkill, kText,
      [](const std::string& name, const model::LockEntry& entry,
         const model::AgentInstallation& inst, std::vector<std::string>& problems) {
        // Installations made in another mode have no link to test; CheckAgentConfigConsistency
        // still looks for their folders.
        if (inst.Mode != model::kInstallModeSymlink) return;
        // An agent this build does not know (a newer lock file) is skipped
        // rather than ending the check, so problems found elsewhere still show.
        auto adapter = agent::GetAdapter(inst.Agent);
        if (!adapter) return;
        fs::path dir = (*adapter)->GetSkillsDir(inst.Scope);
        for (const std::string& skill : SkillNames(name, entry)) {
          std::error_code ec;
          fs::path path = dir / skill;
          // symlink_status looks at the link itself, while fs::exists(path) below follows it.
          // Together they tell a missing link from one whose target is gone. A real folder in the
          // link's place passes.
          fs::file_status st = fs::symlink_status(path, ec);
          std::string where = Label(name, skill) + " → " + inst.Agent + " (" + inst.Scope + ")";
          if (!fs::exists(st)) {
            problems.push_back(where + ": 路径不存在");
          } else if (fs::is_symlink(st) && !fs::exists(path, ec)) {
            problems.push_back(where + ": symlink 目标不存在");
          }
        }
      });
}

// Looks at every enabled skill installation, whatever its mode, and asks only whether the folder
// is there.
CheckResult CheckAgentConfigConsistency(const model::GlobalOptions& opts) {
  static constexpr Messages kText{"Agent 配置一致性", "无锁文件或无资源", "%d 个不一致",
                                  "锁文件与实际文件一致"};
  return CheckInstallations(
      opts, model::kResourceTypeSkill, kText,
      [](const std::string& name, const model::LockEntry& entry,
         const model::AgentInstallation& inst, std::vector<std::string>& problems) {
        auto adapter = agent::GetAdapter(inst.Agent);
        if (!adapter) return;  // as in CheckSymlinks
        fs::path dir = (*adapter)->GetSkillsDir(inst.Scope);
        for (const std::string& skill : SkillNames(name, entry)) {
          std::error_code ec;
          // exists follows links, so a link with a missing target counts as absent here and is
          // reported by CheckSymlinks as well.
          if (!fs::exists(dir / skill, ec))
            problems.push_back(Label(name, skill) + " 在 " + inst.Agent + " (" + inst.Scope +
                               ") 中不存在");
        }
      });
}

CheckResult CheckMcpConfigCompleteness(const model::GlobalOptions& opts) {
  static constexpr Messages kText{"MCP 配置完整性", "无锁文件或无 MCP 资源", "%d 个 MCP 配置缺失",
                                  "所有 MCP 配置正常"};
  // Each problem raises exactly one of the two counters. With 2 missing and 1 unloadable the frame
  // alone would announce 3 missing; the counters let the message be rewritten below.
  int missing = 0;
  int unloadable = 0;
  CheckResult result = CheckInstallations(
      opts, model::kResourceTypeMcp, kText,
      [&](const std::string& name, const model::LockEntry& entry,
          const model::AgentInstallation& inst, std::vector<std::string>& problems) {
        auto servers = ReadMcpServers(inst.Agent, inst.Scope);
        if (!servers) {
          // An unreadable file counts once for the installation, however many servers it should
          // hold. An unknown agent or an unresolved path lands here too.
          ++missing;
          problems.push_back(name + ": 无法读取 " + inst.Agent + " (" + inst.Scope +
                             ") 的配置文件");
          return;
        }
        for (const std::string& server : ServerNames(name, entry)) {
          auto it = servers->find(server);
          if (it == servers->end()) {
            ++missing;
            problems.push_back(Sprintf("%s: server \"%s\" 未在 %s (%s) 的配置文件中", name.c_str(),
                                       server.c_str(), inst.Agent.c_str(), inst.Scope.c_str()));
          } else if (!it->second.Unloadable.empty()) {
            ++unloadable;
            problems.push_back(Sprintf("%s: server \"%s\" 在 %s (%s) 的配置文件中无法加载: %s",
                                       name.c_str(), server.c_str(), inst.Agent.c_str(),
                                       inst.Scope.c_str(), it->second.Unloadable.c_str()));
          }
        }
      });
  // A file the agent reads but an entry it skips is no missing entry: said apart.
  if (unloadable > 0) {
    // Replaces the message only. Pass and the joined Suggestion stay as CheckInstallations set
    // them.
    result.Message =
        missing > 0 ? Sprintf("%d 个 MCP 配置缺失, %d 个无法被 Agent 加载", missing, unloadable)
                    : Sprintf("%d 个 MCP 配置无法被 Agent 加载", unloadable);
  }
  return result;
}

CheckResult CheckSensitivePermissions(const model::GlobalOptions& opts) {
  static constexpr Messages kText{"敏感配置权限", "无敏感配置", "%d 个配置文件权限过宽",
                                  "敏感配置文件权限正常"};
  return CheckInstallations(
      opts, model::kResourceTypeMcp, kText,
      [](const std::string& name, const model::LockEntry& entry,
         const model::AgentInstallation& inst, std::vector<std::string>& problems) {
        auto adapter = agent::GetAdapter(inst.Agent);
        // This and the next two early returns pass over what cannot be read, since
        // CheckMcpConfigCompleteness already reports those cases.
        if (!adapter) return;
        auto path = (*adapter)->GetMcpConfigPath(inst.Scope);
        if (!path) return;
        auto servers = ReadMcpServersFromPath(inst.Agent, *path);
        if (!servers) return;
        // One recorded server with environment values is enough, because the permissions belong to
        // the whole file. Servers in the file that this entry does not record are not considered.
        bool sensitive = false;
        for (const std::string& server : ServerNames(name, entry)) {
          auto it = servers->find(server);
          if (it != servers->end() && !it->second.Config.Env.empty()) sensitive = true;
        }
        if (!sensitive) return;
        auto st = platform::StatPath(*path);
        if (!st) return;
        // Keeps the nine permission bits, dropping file type and special bits: mode 0100644
        // becomes 0644 and is shown as 0o644.
        unsigned bits = st->Mode & 0777;
        if (bits == 0600) return;
        problems.push_back(Sprintf("%s 权限为 0o%o，建议 0o600。修复: chmod 600 %s", path->c_str(),
                                   bits, path->c_str()));
      });
}

CheckResult CheckSlashCommands(const SkillLookup& lookup) {
  // Begins as failed, so only the end of the function, reached when no detected agent lacks the
  // skill, turns it into a pass. Detecting no agent is a failure.
  CheckResult result{"Slash Command 安装状态", false, {}, std::nullopt};
  auto detected = agent::DetectAgents();
  if (detected.empty()) {
    result.Message = "未检测到已安装的 Agent";
    result.Suggestion = "请安装 Claude Code 或 Cursor";
    return result;
  }
  std::vector<std::string> missing;
  for (const agent::AgentAdapter* a : detected) {
    bool found = false;
    // The skill may sit in either scope, whatever scope the command was given; the first hit ends
    // the search.
    for (const char* scope : {model::kScopeUser, model::kScopeProject}) {
      std::error_code ec;
      if (fs::exists(a->GetSkillsDir(scope) / "hivekit", ec)) {
        found = true;
        break;
      }
    }
    if (!found) missing.push_back(a->Name());
  }
  if (!missing.empty()) {
    result.Message = Join(missing, ", ") + " 未安装 Slash Command";
    // The command installs from the registry: it only helps when the skill is there.
    auto offered = lookup();
    // Three outcomes: offered, so the command is suggested; known to be absent, so publishing
    // comes first; or undecided, where the command is suggested along with the reason for the
    // doubt.
    if (offered && *offered) {
      result.Suggestion = "运行 hivekit add hivekit 补装";
    } else if (offered) {
      result.Suggestion =
          "服务器上没有名为 hivekit 的资源,hivekit add hivekit 无法补装;请管理员先发布 hivekit "
          "skill,再运行 hivekit add hivekit";
    } else {
      result.Suggestion =
          "运行 hivekit add hivekit 补装(它从服务器下载,但现在无法确认服务器上有 hivekit: " +
          offered.error().message() + ")";
    }
    return result;
  }
  result.Pass = true;
  result.Message = "所有 Agent 已安装 Slash Command";
  return result;
}

}  // namespace hivekit::cli::doctor
