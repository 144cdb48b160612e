#include "workflow/registry_add.hpp"

#include <filesystem>
#include <system_error>

#include "base/strings.hpp"
#include "model/model.hpp"
#include "workflow/install.hpp"
#include "workflow/scope_lock.hpp"

namespace hivekit::workflow {

namespace {

using model::CommandResult;

bool ValidTypeOption(std::string_view type) {
  return type == model::kResourceTypeSkill || type == model::kResourceTypePlugin ||
         type == model::kResourceTypeMcp;
}

// A name the registry does not know that names a folder here was most likely
// meant as that folder.
std::string NotFoundSuggestion(const std::string& name) {
  std::error_code ec;
  if (std::filesystem::is_directory(name, ec))
    return Sprintf("当前目录下有文件夹 %s，要安装它请用 hivekit add ./%s", name.c_str(),
                   name.c_str());
  return "请使用 hivekit find 搜索可用资源";
}

}  // namespace

CommandResult InstallWithProvider(const Context& ctx, const registry::Provider& provider,
                                  const model::GlobalOptions& opts, LockSet& locks,
                                  const AddArgs& args, std::string_view version) {
  if (args.TypeGiven && !ValidTypeOption(args.Type))
    return CommandResult::Failure(Sprintf("无效的 --type 值: %s", args.Type.c_str()),
                                  "有效值: skill, plugin, mcp");
  if (args.Resource.empty())
    return CommandResult::Failure("资源名称不能为空", "请使用 hivekit find 搜索可用资源");

  auto found = provider.GetEntry(ctx, args.Resource, "");
  if (!found)
    return CommandResult::Failure(found.error().message(), NotFoundSuggestion(args.Resource));
  model::MarketplaceEntry entry = std::move(found->Entry);
  if (!version.empty()) entry.Version = version;

  if (args.TypeGiven && !entry.Type.empty() && entry.Type != args.Type)
    return CommandResult::Failure(
        Sprintf("资源类型不匹配: %s 在索引里是 %s，但 --type=%s", args.Resource.c_str(),
                entry.Type.c_str(), args.Type.c_str()),
        Sprintf("去掉 --type 或改成 --type %s", entry.Type.c_str()));

  auto fetched = provider.FetchResource(ctx, entry, {});
  if (!fetched) return CommandResult::Failure(fetched.error().message());
  return DoInstall(ctx, opts, locks,
                   InstallRequest{std::move(fetched->Parsed), args.Type, entry.Type, args.Force});
}

CommandResult InstallFromIndex(const Context& ctx, const model::GlobalOptions& opts, LockSet& locks,
                               const AddArgs& args) {
  auto provider = registry::GetRegistryProvider(ctx);
  return InstallWithProvider(ctx, *provider, opts, locks, args, "");
}

Result<source::ParsedSource> FetchFromRegistry(const Context& ctx, std::string_view name,
                                               std::string_view version,
                                               source::ResolveOptions options) {
  auto provider = registry::GetRegistryProvider(ctx);
  model::MarketplaceEntry entry;
  entry.Name = name;
  entry.Version = version;
  HK_TRY_ASSIGN(auto fetched, provider->FetchResource(ctx, entry, options));
  return std::move(fetched.Parsed);
}

Status InstallResourceViaDevice(const Context& ctx, std::string_view name, std::string_view version,
                                std::string_view device_token, std::string_view scope) {
  auto held = AcquireScopeLockOrResult(ctx, scope);
  if (!held) return Fail(held.error().Error ? held.error().Error->Message : "操作失败");
  LockSet locks(std::string(scope), std::move(*held));

  // A background daemon has nobody to answer a prompt, so it never asks: it
  // installs into every detected agent as the user scope's owner would.
  model::GlobalOptions opts;
  opts.Scope = scope;
  opts.Yes = true;
  AddArgs args;
  args.Resource = name;

  auto provider = registry::GetDeviceRegistryProvider(ctx, device_token);
  CommandResult result = InstallWithProvider(ctx, *provider, opts, locks, args, version);
  if (result.Success) return {};
  std::string why = result.Error ? result.Error->Message : "操作失败";
  // Nobody sees the lines `add` would print: each agent's reason goes with
  // the failure into the daemon's log and status.
  if (result.Data.is_object() && result.Data.contains("failedAgents")) {
    std::vector<std::string> reasons;
    for (const auto& f : result.Data["failedAgents"])
      reasons.push_back(f.value("name", "") + ": " + f.value("error", ""));
    if (!reasons.empty()) why += ": " + Join(reasons, "; ");
  }
  return Fail(why);
}

}  // namespace hivekit::workflow
