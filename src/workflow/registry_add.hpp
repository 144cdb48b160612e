// The registry road of `add`: a resource named in the registry, a recorded
// resource whose source is the registry server, and the daemon's install of a
// resource assigned to its device.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "registry/registry.hpp"
#include "source/source.hpp"

namespace hivekit::workflow {

// A registry resource fetched into the cache, with the type its entry declares.
struct RegistryFetch {
  source::ParsedSource Source;
  std::string DeclaredType;
};

// `name` looked up with `provider` and fetched into the cache; `version`
// (empty: the entry's own) replaces the entry's version before the fetch, and
// must be one the server lists ("<name> 没有版本 <version>", suggesting
// "可用版本: " and the versions, newest first). Problems: "无效的 --type 值: ..." for a `type`
// outside skill, plugin, mcp, "资源名称不能为空" for an empty name, the lookup's error (both with
// the find suggestion), "资源类型不匹配: ..." when `type` contradicts the registry, the fetch's
// error.
Outcome<RegistryFetch> FetchByName(const Context& ctx, const registry::Provider& provider,
                                   std::string_view name, const std::optional<std::string>& type,
                                   std::string_view version);

// The registry resource `name` at `version`, fetched into the cache with the
// command's registry provider; its lock source is {"type": "server"}.
Result<source::ParsedSource> FetchFromRegistry(const Context& ctx, std::string_view name,
                                               std::string_view version,
                                               source::ResolveOptions options);

// The daemon's install: `name` at `version` from the registry with the device
// token, into every detected agent in `scope`, under that scope's lock and
// without ever asking (a required value nobody can give fails, naming it).
// Problem: the lock's, the fetch's or the plan's (with its suggestion), or,
// when agents failed, "所有目标 Agent 安装均失败" (or "<n> 个 Agent 安装失败")
// followed by ": " and each one's "<agent>: <reason>", joined by "; ".
Outcome<void> InstallResourceViaDevice(const Context& ctx, std::string_view name,
                                       std::string_view version, std::string_view device_token,
                                       std::string_view scope);

}  // namespace hivekit::workflow
