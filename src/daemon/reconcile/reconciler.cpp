#include <utility>

#include "daemon/reconcile/internal.hpp"
#include "daemon/reconcile/reconcile.hpp"
#include "semver/semver.hpp"

namespace hivekit::daemon::reconcile {

namespace {

bool ScannedType(std::string_view type) {
  return type.empty() || type == "skill" || type == "plugin";
}

// Fills in what the planners decide; the remaining fields, the status among them, keep the
// defaults of PendingAction.
store::PendingAction MakeAction(std::string_view name, std::string_view version,
                                std::string_view action, std::string_view source,
                                std::string_view policy, bool auto_remove) {
  store::PendingAction a;
  a.SkillName = name;
  a.TargetVersion = version;
  a.Action = action;
  a.Sources = {std::string(source)};
  a.ExecutionPolicy = policy;
  a.AutoRemove = auto_remove;
  return a;
}

}  // namespace

std::optional<store::PendingAction> Reconciler::PlanSkillEvent(
    std::string_view name, std::string_view version, const store::LocalInventory& inventory,
    const store::DesiredConfig& desired) const {
  const store::InstalledSkill* installed = inventory.Find(name);
  const store::DesiredSkill* wanted = desired.Find(name);
  if (installed == nullptr && wanted == nullptr) return std::nullopt;
  // Only the registry's own installation can have a newer registry version;
  // one from a local folder or git that shares its name stays the user's.
  if (installed != nullptr && !installed->FromRegistry) return std::nullopt;
  if (wanted != nullptr && !MatchesPolicy(version, wanted->VersionPolicy)) return std::nullopt;
  if (installed != nullptr && semver::CompareVersions(installed->Version, version) >= 0)
    return std::nullopt;
  return MakeAction(name, version,
                    installed != nullptr ? store::kActionUpdate : store::kActionInstall,
                    store::kSourceSkillEvent,
                    wanted != nullptr ? store::kPolicyAutomatic : store::kPolicyManual, false);
}

std::vector<store::PendingAction> Reconciler::PlanInstalledUpdates(
    const store::LocalInventory& inventory, const store::DesiredConfig& desired,
    const std::map<std::string, std::string>& latest) const {
  std::vector<store::PendingAction> out;
  // Walks the inventory and not the version map, so a name that is desired but not yet installed
  // gets no action here.
  for (const auto& [name, item] : inventory.Items) {
    if (!ScannedType(item.Type)) continue;
    auto it = latest.find(name);
    if (it == latest.end() || it->second.empty()) continue;
    if (auto a = PlanSkillEvent(name, it->second, inventory, desired)) out.push_back(std::move(*a));
  }
  return out;
}

Result<std::string> Reconciler::ResolveDesiredTarget(const Context& ctx,
                                                     const store::DesiredSkill& skill) const {
  // Asked before the policy is looked at, so a failure here fails the plan even for an exact
  // policy, which does not use the answer.
  HK_TRY_ASSIGN(std::string latest, reg_->LatestVersion(ctx, skill.Name));
  if (skill.VersionPolicy.empty() || skill.VersionPolicy == "latest") return latest;
  // An exact version is returned as written, without asking whether the registry lists it.
  if (auto exact = internal::ExactVersion(skill.VersionPolicy)) return *exact;
  // Without the list the policy cannot be honoured: settling for the latest
  // version here could install one the policy forbids (a 3.x for "^2.0.0").
  // The plan fails instead and the next trigger asks again.
  HK_TRY_ASSIGN(std::vector<std::string> versions, reg_->Versions(ctx, skill.Name));
  return ResolveTarget(skill.VersionPolicy, latest, versions);
}

Result<std::vector<store::PendingAction>> Reconciler::PlanDesired(
    const Context& ctx, const store::DesiredConfig& desired, const store::LocalInventory& inventory,
    std::string_view source) const {
  std::vector<store::PendingAction> out;
  if (!desired.DesiredSkills) return out;
  for (const auto& skill : *desired.DesiredSkills) {
    const store::InstalledSkill* installed = inventory.Find(skill.Name);
    // The user put their own in its place: it is theirs now, whatever the
    // configuration asks for.
    if (installed != nullptr && !installed->FromRegistry) continue;
    HK_TRY_ASSIGN(std::string target, ResolveDesiredTarget(ctx, skill));
    if (target.empty()) continue;
    if (installed == nullptr) {
      out.push_back(MakeAction(skill.Name, target, store::kActionInstall, source,
                               store::kPolicyAutomatic, false));
    } else if (semver::CompareVersions(installed->Version, target) < 0) {
      out.push_back(MakeAction(skill.Name, target, store::kActionUpdate, source,
                               store::kPolicyAutomatic, false));
    }
  }
  return out;
}

Result<std::vector<store::PendingAction>> Reconciler::PlanConfigReconcile(
    const Context& ctx, const store::DesiredConfig& previous,
    const store::LocalInventory& inventory, const store::DesiredConfig& next) const {
  // Planned first, so a failed query returns before a removal is considered, and installs and
  // updates precede removals in the list.
  HK_TRY_ASSIGN(auto out, PlanDesired(ctx, next, inventory, store::kSourceConfigSync));
  if (!previous.DesiredSkills) return out;
  for (const auto& old : *previous.DesiredSkills) {
    // A resource still desired was already handled by PlanDesired, even if its policy changed.
    if (next.Find(old.Name) != nullptr) continue;
    const store::InstalledSkill* installed = inventory.Find(old.Name);
    // What the user installed is theirs, whatever the configuration said.
    if (installed == nullptr || installed->Source == store::kOriginManual) continue;
    // The version recorded is the installed one; the processor passes only the name to Remove.
    // Without AutoRemove the action is disabled, and ProcessPending neither runs nor announces it.
    out.push_back(MakeAction(
        old.Name, installed->Version, store::kActionRemove, store::kSourceConfigSync,
        old.AutoRemove ? store::kPolicyAutomatic : store::kPolicyDisabled, old.AutoRemove));
  }
  return out;
}

Result<std::vector<store::PendingAction>> Reconciler::PlanStartup(
    const Context& ctx, const store::DesiredConfig& desired,
    const store::LocalInventory& inventory) const {
  // There is no earlier configuration to compare with here, so startup plans no removals.
  return PlanDesired(ctx, desired, inventory, store::kSourceStartupCheck);
}

}  // namespace hivekit::daemon::reconcile
