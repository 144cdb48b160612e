/*
 * Resolves a resource name through a registry provider, fetches it into the cache and, for the
 * daemon, installs it. FetchByName checks its input, looks the name up, settles the version and
 * type and then fetches; FetchFromRegistry goes straight to the fetch. InstallResourceViaDevice
 * builds on FetchByName and passes one LockSet to both planning and installing, so the two share
 * one view of the lock files under the scope lock.
 */
#include "workflow/registry_add.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/strings.hpp"
#include "lock/lock.hpp"
#include "logx/logx.hpp"
#include "model/model.hpp"
#include "semver/semver.hpp"
#include "workflow/install.hpp"
#include "workflow/lockset.hpp"

namespace hivekit::workflow {

namespace {

constexpr char kFindHint[] = "请使用 hivekit find 搜索可用资源";

bool ValidTypeOption(std::string_view type) {
  return type == model::kResourceTypeSkill || type == model::kResourceTypePlugin ||
         type == model::kResourceTypeMcp;
}

// A name the registry does not know that names a folder here was most likely
// meant as that folder.
std::string NotFoundSuggestion(const std::string& name) {
  // With an error code is_directory does not throw: a name that cannot be examined counts as no
  // folder and gets the find hint.
  std::error_code ec;
  if (std::filesystem::is_directory(name, ec))
    return Sprintf("当前目录下有文件夹 %s，要安装它请用 hivekit add ./%s", name.c_str(),
                   name.c_str());
  return kFindHint;
}

// Versions are compared as versions, not as text: 1.9.0, 1.10.0, 1.2.0 becomes 1.10.0, 1.9.0,
// 1.2.0. The list is taken by value, so the caller's own keeps its order.
std::vector<std::string> NewestFirst(std::vector<std::string> versions) {
  std::stable_sort(
      versions.begin(), versions.end(),
      [](const std::string& a, const std::string& b) { return semver::CompareVersions(a, b) > 0; });
  return versions;
}

std::unexpected<Problem> Refuse(std::string message, std::string suggestion = {}) {
  return std::unexpected(Problem(Error(std::move(message)), std::move(suggestion)));
}

}  // namespace

Outcome<RegistryFetch> FetchByName(const Context& ctx, const registry::Provider& provider,
                                   std::string_view name, const std::optional<std::string>& type,
                                   std::string_view version) {
  // Both checks on the input come before the lookup, so a bad call ends without asking the
  // provider.
  if (type && !ValidTypeOption(*type))
    return Refuse(Sprintf("无效的 --type 值: %s", type->c_str()), "有效值: skill, plugin, mcp");
  if (name.empty()) return Refuse("资源名称不能为空", kFindHint);

  auto found = provider.GetEntry(ctx, name, "");
  if (!found) return std::unexpected(Problem(found.error(), NotFoundSuggestion(std::string(name))));
  // Only Entry is moved out; found->Versions is still read below.
  model::MarketplaceEntry entry = std::move(found->Entry);
  if (!version.empty()) {
    const std::vector<std::string>& known = found->Versions;
    // An empty list cannot rule a version out, so the requested one then goes on to the fetch
    // unchecked.
    if (!known.empty() && std::find(known.begin(), known.end(), version) == known.end())
      return Refuse(
          Sprintf("%s 没有版本 %s", std::string(name).c_str(), std::string(version).c_str()),
          "可用版本: " + Join(NewestFirst(known), ", "));
    entry.Version = version;
  }

  // An entry that declares no type contradicts nothing: with --type=mcp, a "skill" entry is
  // refused but an empty type passes, and DeclaredType is then returned empty.
  if (type && !entry.Type.empty() && entry.Type != *type)
    return Refuse(Sprintf("资源类型不匹配: %s 在索引里是 %s，但 --type=%s",
                          std::string(name).c_str(), entry.Type.c_str(), type->c_str()),
                  Sprintf("去掉 --type 或改成 --type %s", entry.Type.c_str()));

  HK_TRY_ASSIGN(auto fetched, provider.FetchResource(ctx, entry, {}));
  return RegistryFetch{std::move(fetched.Parsed), entry.Type};
}

Result<source::ParsedSource> FetchFromRegistry(const Context& ctx, std::string_view name,
                                               std::string_view version,
                                               source::ResolveOptions options) {
  auto provider = registry::GetRegistryProvider(ctx);
  model::MarketplaceEntry entry;
  // No lookup happens here, so the entry carries just these two fields and the version is not
  // compared with a list.
  entry.Name = name;
  entry.Version = version;
  HK_TRY_ASSIGN(auto fetched, provider->FetchResource(ctx, entry, options));
  return std::move(fetched.Parsed);
}

Outcome<void> InstallResourceViaDevice(const Context& ctx, std::string_view name,
                                       std::string_view version, std::string_view device_token,
                                       std::string_view scope) {
  // Taken before the fetch and then owned by `locks`, the scope lock is held until this function
  // returns, on failure too.
  HK_TRY_ASSIGN(auto held, lock::AcquireScopeLock(ctx, scope));
  LockSet locks(std::string(scope), std::move(held));

  auto provider = registry::GetDeviceRegistryProvider(ctx, device_token);
  // Without a type option both type checks in FetchByName are skipped.
  HK_TRY_ASSIGN(auto fetched, FetchByName(ctx, *provider, name, std::nullopt, version));
  InstallRequest request;
  request.Source = std::move(fetched.Source);
  request.RegistryType = std::move(fetched.DeclaredType);
  request.Scope = std::string(scope);
  request.Known = prompt::FromEnvironment;
  // Nobody answers a daemon: it installs into every detected agent, and a
  // value nobody knows fails the install, naming it.
  HK_TRY_ASSIGN(auto plan, PlanInstall(locks, std::move(request)));
  // What add would say on the way goes to the daemon's standard error, as
  // every lower layer's log lines do.
  for (const std::string& warning : plan.Warnings) logx::Warn(warning);
  // The targets must be chosen before their note is read and before Install uses the plan.
  HK_TRY(ChooseTargets(plan));
  if (auto note = plan.Targets.Note()) logx::Info(*note);
  HK_TRY_ASSIGN(auto report, Install(ctx, locks, plan, prompt::NeverAsk()));
  // Install can return a report even though agents failed, so the report is asked as well before
  // success is returned.
  std::optional<Problem> failed = report.AgentFailure();
  if (!failed) return {};
  // Nobody sees the lines `add` would print: each agent's reason goes with
  // the failure into the daemon's log and status.
  return std::unexpected(Problem(Error(failed->message() + ": " + failed->Suggestion)));
}

}  // namespace hivekit::workflow
