// MCP resources: the values a resource asks for, the private copy its servers run
// from, and the servers written into the agent's MCP file through its adapter.

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "agent/mcp_entry.hpp"
#include "base/strings.hpp"
#include "cache/cache.hpp"
#include "fsx/fsx.hpp"
#include "installer/installer.hpp"
#include "installer/internal.hpp"
#include "logx/logx.hpp"
#include "mcp/mcp.hpp"
#include "platform/file.hpp"
#include "platform/syserror.hpp"

namespace hivekit::installer {

namespace fs = std::filesystem;

namespace {

constexpr char kSensitiveToUser[] = "MCP 包含敏感配置，安装范围已从 project 覆盖为 user";

bool AnySensitive(const std::map<std::string, model::UserConfigEntry>& user_config) {
  return std::any_of(user_config.begin(), user_config.end(),
                     [](const auto& kv) { return kv.second.Sensitive.value_or(false); });
}

// Replaces the private copy with a fresh copy of `src`. The new copy is made
// beside the old one and swapped in only once complete, so a failed copy leaves
// the servers installed earlier with the files they run from.
Result<fs::path> RefreshCopy(const fs::path& src, std::string_view name) {
  HK_TRY_ASSIGN(auto dir, McpCopyDir(name));
  auto cache_error = [&](const Error& cause) {
    return Wrap("cache resource " + dir.string(), cause);
  };

  fs::path parent = dir.parent_path();
  if (auto s = fsx::MkdirAll(parent); !s)
    return cache_error(s.error().Wrap("mkdir " + parent.string()));
  fs::path staging = fsx::TempPath(parent);
  std::error_code ec;
  fs::path src_real = fs::canonical(src, ec);
  if (ec) return cache_error(platform::PathError("stat", src, ec));
  fs::path parent_real = fs::canonical(parent, ec);
  // Copying a folder into its own tree (a resource added from the home folder)
  // would never end.
  if (!ec && internal::Within(parent_real, src_real))
    return cache_error(Error("目标位于源目录之内,拒绝复制"));

  if (auto s = ClearTarget(staging); !s) return cache_error(s.error());
  if (auto s = fsx::CopyDir(src, staging); !s) {
    (void)ClearTarget(staging);
    return cache_error(s.error());
  }
  if (auto s = ClearTarget(dir); !s) {
    (void)ClearTarget(staging);
    return Wrap("remove cache dir " + dir.string(), s.error());
  }
  if (auto renamed = platform::Rename(staging, dir); !renamed) {
    (void)ClearTarget(staging);
    return cache_error(platform::PathError("rename", staging, platform::ErrnoOf(renamed.error())));
  }
  return dir;
}

// Agents read the collected secrets from their MCP file, so they are stored in
// plain text; at least nobody but the owner may read them there.
void RestrictToOwner(const fs::path& file) {
  std::error_code ec;
  fs::perms perms = fs::status(file, ec).permissions();
  if (ec) return;
  constexpr fs::perms kOthers = fs::perms::group_all | fs::perms::others_all;
  if ((perms & kOthers) != fs::perms::none)
    fs::permissions(file, kOthers, fs::perm_options::remove, ec);
  if (ec) logx::Debug("chmod " + file.string() + ": " + ec.message());
}

// A file name for a backup of the server `name`, which any JSON key may be.
std::string BackupFileName(std::string_view name, std::string_view ext) {
  std::string out;
  for (char c : name) out += (c == '/' || c == '\\' || c == '\0') ? '_' : c;
  if (out.empty() || out == "." || out == "..") out = "_";
  return out + std::string(ext);
}

// Writes `text` to a new owner-only file at `path`; EEXIST when the name is taken.
Status WriteNewPrivate(const fs::path& path, std::string_view text) {
  HK_TRY_ASSIGN(auto fd, platform::OpenFile(path,
                                            platform::kOpenWrite | platform::kOpenCreate |
                                                platform::kOpenExclusive | platform::kOpenNoFollow,
                                            0600));
  if (auto written = platform::WriteAll(fd, text); !written) {
    (void)platform::RemoveFile(path);
    return written;
  }
  return {};
}

// The servers of the resource that the agent's MCP file of `scope` already
// holds as the user's own: an install never replaces one unless `policy.Force`
// had its entry copied to the backup first. Returns one line per copy. Error:
// the refusal naming the first such server and the file.
Result<std::vector<std::string>> GuardServers(const mcp::ServerMap& servers,
                                              const agent::AgentAdapter& adapter,
                                              std::string_view scope, const TargetPolicy& policy) {
  const agent::McpFormat format = adapter.Definition().Mcp.Format;
  if (format == agent::McpFormat::kNone) return std::vector<std::string>{};
  const std::string used = adapter.ResolveMcpScope(scope, false);
  std::vector<std::pair<std::string, mcp::StoredServer>> theirs;
  for (const auto& [name, definition] : servers) {
    if (policy.RecordedServer && policy.RecordedServer({adapter.Name(), used, name})) continue;
    HK_TRY_ASSIGN(auto stored, agent::ReadMcpEntry(adapter, name, used));
    if (stored) theirs.emplace_back(name, std::move(*stored));
  }
  if (theirs.empty()) return std::vector<std::string>{};
  HK_TRY_ASSIGN(fs::path file, adapter.GetMcpConfigPath(used));
  if (!policy.Force)
    return Fail(
        Sprintf("%s 中已有同名的 MCP server \"%s\" 且不是 hivekit 安装的,未做任何改动。"
                "请先把它从该文件中移走或改名,或加 --force 将它备份到 ~/.hivekit/backup/ "
                "下后再安装",
                file.c_str(), theirs.front().first.c_str()));

  HK_TRY_ASSIGN(fs::path folder, internal::BackupFolder(policy, adapter.Name()));
  fs::path dir = folder / "mcp";
  if (auto made = fsx::MkdirAll(dir, 0700); !made)
    return Fail(platform::PathError("mkdir", dir, platform::ErrnoOf(made.error())));
  const bool toml = format == agent::McpFormat::kToml;
  std::vector<std::string> lines;
  for (const auto& [name, stored] : theirs) {
    std::string text = toml ? stored.Toml : stored.Json;
    if (!text.ends_with('\n')) text += '\n';
    auto slot =
        internal::PutWithoutReplacing(dir / BackupFileName(name, toml ? ".toml" : ".json"),
                                      [&](const fs::path& p) { return WriteNewPrivate(p, text); });
    if (!slot)
      return Fail(Sprintf("无法把 %s 中的 MCP server \"%s\" 备份到 %s: %s", file.c_str(),
                          name.c_str(), dir.c_str(), slot.error().message().c_str()));
    lines.push_back(Sprintf("已把 %s 中原有的 MCP server \"%s\" 备份到 %s", file.c_str(),
                            name.c_str(), slot->c_str()));
  }
  return lines;
}

}  // namespace

Result<fs::path> McpCopyDir(std::string_view name) {
  HK_TRY(ValidateName(name));
  HK_TRY_ASSIGN(auto cache_dir, cache::GetCacheDir());
  return cache_dir / "mcp" / std::string(name);
}

Result<mcp::ServerMap> ReadMcpDefinitions(const fs::path& source_dir,
                                          const model::PluginJson& manifest) {
  std::string declared = manifest.McpServers.FirstPath();
  fs::path definitions =
      declared.empty() ? source_dir / ".mcp.json" : ResolvePath(source_dir, declared);
  HK_TRY(internal::CheckInsideResource(source_dir, definitions));
  HK_TRY_ASSIGN(auto servers, mcp::ReadMcpJson(definitions));
  HK_TRY(mcp::RequireTransport(servers));
  return servers;
}

Result<InstallResult> InstallMcp(const fs::path& source_dir, const agent::AgentAdapter& adapter,
                                 std::string_view scope, const model::PluginJson& manifest,
                                 const TargetPolicy& policy, const McpValueSource& values_for) {
  HK_TRY(ValidateName(manifest.Name));
  HK_TRY_ASSIGN(auto servers, ReadMcpDefinitions(source_dir, manifest));

  InstallResult result;
  std::string in_use(scope);
  std::string requested;
  bool sensitive = AnySensitive(manifest.UserConfig);
  if (sensitive && scope == model::kScopeProject) {
    logx::Warn(kSensitiveToUser);
    result.Messages.push_back(kSensitiveToUser);
    in_use = model::kScopeUser;
    requested = model::kScopeProject;
  }

  // Judged before any value is asked for: a refusal must not follow the user's typing.
  HK_TRY_ASSIGN(auto backups, GuardServers(servers, adapter, in_use, policy));
  result.Messages.insert(result.Messages.end(), backups.begin(), backups.end());

  HK_TRY_ASSIGN(auto values, values_for(manifest.UserConfig));

  HK_TRY_ASSIGN(auto copy, RefreshCopy(source_dir, manifest.Name));

  for (const auto& [name, definition] : servers) {
    model::McpServerConfig server = mcp::ReplacePlaceholders(copy.string(), definition);
    for (const auto& [key, value] : values) server.Env[key] = value;
    agent::InjectResult injected = adapter.InjectMcpServer(name, server, in_use);
    HK_TRY(injected.Outcome);
    if (injected.Scope != in_use) {
      if (requested.empty()) requested = std::string(scope);
      in_use = injected.Scope;
    }
    result.McpServerNames.push_back(name);
    result.Messages.push_back(Sprintf("已注入 MCP server \"%s\" 到 %s (%s)", name.c_str(),
                                      adapter.Name().c_str(), in_use.c_str()));
  }

  if (sensitive) {
    HK_TRY_ASSIGN(auto file, adapter.GetMcpConfigPath(in_use));
    RestrictToOwner(file);
    result.Messages.push_back("敏感信息已明文写入 " + file.string() + "，请确保文件权限为 600");
  }
  result.Messages.push_back(Sprintf("已安装 MCP %s 到 %s (%s)", manifest.Name.c_str(),
                                    adapter.Name().c_str(), in_use.c_str()));

  if (requested == in_use) requested.clear();
  result.Scope = in_use;
  result.RequestedScope = requested;
  result.Installation.Agent = adapter.Name();
  result.Installation.Mode = model::kInstallModeCopy;
  result.Installation.Scope = in_use;
  result.Installation.RequestedScope = requested;
  return result;
}

}  // namespace hivekit::installer
