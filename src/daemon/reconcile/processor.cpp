#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "daemon/reconcile/reconcile.hpp"

namespace hivekit::daemon::reconcile {

std::int64_t SystemNowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool Processor::AutoUpdateGoverns(const store::PendingAction& a) const {
  if (std::ranges::find(a.Sources, store::kSourceSkillEvent) == a.Sources.end()) return false;
  // Read again for each action, so a changed setting applies from the next one. A policy that
  // fails to load counts as no permission.
  auto policy = st_.LoadPolicy();
  return policy && policy->AutoUpdateInstalled;
}

bool Processor::RunAction(const Context& ctx, store::PendingAction& a) {
  a.Status = store::kStatusRunning;
  Outcome<void> result;
  if (a.Action == store::kActionRemove) {
    result = exec_->Remove(ctx, a.SkillName);
  } else if (a.Action == store::kActionInstall || a.Action == store::kActionUpdate) {
    result = exec_->Install(ctx, a.SkillName, a.TargetVersion);
  }
  if (!result) {
    // Cut short by shutdown rather than failed: the next start runs it again,
    // which a "failed" mark would prevent until something plans it anew.
    if (ctx.Done()) {
      a.Status = store::kStatusPending;
      return false;
    }
    a.Status = store::kStatusFailed;
    const Problem& why = result.error();
    std::string line = "动作执行失败 " + a.Key() + ": " + why.message();
    if (!why.Suggestion.empty()) line += "(建议: " + why.Suggestion + ")";
    log_->Warn(line);
    note_->ActionFinished(a, &why.Cause);
    return true;
  }
  a.Status = store::kStatusSucceeded;
  log_->Info("动作执行成功 " + a.Key());
  note_->ActionFinished(a, nullptr);
  return true;
}

Status Processor::ProcessPending(const Context& ctx, bool notify) {
  HK_TRY_ASSIGN(store::PendingActions queue, st_.LoadActions());
  // Only what this pass changed goes back; the queue itself is re-read when
  // saving, since other threads enqueue while actions run.
  std::vector<store::PendingAction> changed;
  for (store::PendingAction a : queue.Actions) {
    if (a.Status != store::kStatusPending) continue;
    if (ctx.Done()) break;
    const bool run = a.ExecutionPolicy == store::kPolicyAutomatic ||
                     (a.ExecutionPolicy == store::kPolicyManual && AutoUpdateGoverns(a));
    if (run) {
      if (!RunAction(ctx, a)) break;
      changed.push_back(std::move(a));
    } else if (a.ExecutionPolicy == store::kPolicyManual && notify && a.NotifiedAt == 0) {
      note_->NotifyAction(a);
      a.NotifiedAt = now_();
      changed.push_back(std::move(a));
    }
  }
  if (changed.empty()) return {};

  auto guard = st_.LockActions();
  HK_TRY_ASSIGN(store::PendingActions current, st_.LoadActions());
  for (const auto& done : changed) {
    const std::string key = done.Key();
    auto it = std::ranges::find_if(current.Actions,
                                   [&](const store::PendingAction& q) { return q.Key() == key; });
    if (it == current.Actions.end()) continue;
    it->Status = done.Status;
    it->NotifiedAt = done.NotifiedAt;
  }
  // What is done leaves the queue but for a recent history, so the file does
  // not grow with every action ever run; what waits or failed stays.
  return st_.SaveActions(store::PruneFinished(std::move(current)));
}

}  // namespace hivekit::daemon::reconcile
