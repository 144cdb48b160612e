// The registry road of `add`: a resource named in the registry, a recorded
// resource whose source is the registry server, and the daemon's install of a
// resource assigned to its device.
#pragma once

#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "model/result.hpp"
#include "registry/registry.hpp"
#include "source/source.hpp"
#include "workflow/lockset.hpp"
#include "workflow/source.hpp"

namespace hivekit::workflow {

// `add <name>`: look the name up with the command's registry provider, fetch
// it into the cache and install it with DoInstall (scope lock held through
// `locks`). Fails with "无效的 --type 值: ..." for a type outside skill, plugin,
// mcp, "资源名称不能为空" for an empty name, and with "资源类型不匹配: ..." when
// --type contradicts the registry.
model::CommandResult InstallFromIndex(const Context& ctx, const model::GlobalOptions& opts,
                                      LockSet& locks, const AddArgs& args);

// The registry install with a given provider: `version` (empty: the entry's
// own) replaces the entry's version before the fetch; `args.Resource` is the name.
model::CommandResult InstallWithProvider(const Context& ctx, const registry::Provider& provider,
                                         const model::GlobalOptions& opts, LockSet& locks,
                                         const AddArgs& args, std::string_view version);

// The registry resource `name` at `version`, fetched into the cache with the
// command's registry provider; its lock source is {"type": "server"}.
Result<source::ParsedSource> FetchFromRegistry(const Context& ctx, std::string_view name,
                                               std::string_view version,
                                               source::ResolveOptions options);

// The daemon's install hook: `name` at `version` from the registry with the
// device token, into every detected agent in `scope`, under that scope's lock
// and without ever prompting. Error: the lock's, or the failed install's
// message ("操作失败" when it has none) followed, when agents failed, by ": "
// and each one's "<agent>: <reason>", joined by "; ".
Status InstallResourceViaDevice(const Context& ctx, std::string_view name, std::string_view version,
                                std::string_view device_token, std::string_view scope);

}  // namespace hivekit::workflow
