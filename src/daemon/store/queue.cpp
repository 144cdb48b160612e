#include <algorithm>
#include <string_view>

#include "daemon/store/store.hpp"

namespace hivekit::daemon::store {

namespace {

// Unknown or empty policies rank 0, so a known one replaces them.
int PolicyRank(std::string_view policy) {
  if (policy == kPolicyAutomatic) return 3;
  if (policy == kPolicyManual) return 2;
  if (policy == kPolicyDisabled) return 1;
  return 0;
}

std::vector<std::string> MergeSources(const std::vector<std::string>& first,
                                      const std::vector<std::string>& second) {
  std::vector<std::string> out;
  auto add = [&](const std::string& s) {
    // Keeps first-seen order without empties or repeats: [a, b] and [b, c] give [a, b, c].
    if (s.empty() || std::ranges::find(out, s) != out.end()) return;
    out.push_back(s);
  };
  for (const auto& s : first) add(s);
  for (const auto& s : second) add(s);
  return out;
}

}  // namespace

std::string PendingAction::Key() const { return SkillName + "@" + TargetVersion + "#" + Action; }

PendingActions UpsertAction(PendingActions queue, PendingAction a) {
  // This must precede the status test below, or an action without a status would not revive a
  // finished one.
  if (a.Status.empty()) a.Status = kStatusPending;
  const std::string key = a.Key();
  auto it =
      std::ranges::find_if(queue.Actions, [&](const PendingAction& q) { return q.Key() == key; });
  if (it == queue.Actions.end()) {
    queue.Actions.push_back(std::move(a));
    return queue;
  }
  PendingAction& q = *it;
  q.Sources = MergeSources(q.Sources, a.Sources);
  if (PolicyRank(a.ExecutionPolicy) > PolicyRank(q.ExecutionPolicy))
    q.ExecutionPolicy = a.ExecutionPolicy;
  if (a.AutoRemove) q.AutoRemove = true;
  // A finished action planned again runs (or is announced) again.
  if (a.Status == kStatusPending && (q.Status == kStatusSucceeded || q.Status == kStatusFailed)) {
    // A running action keeps its status; clearing NotifiedAt lets the revived one be announced
    // again.
    q.Status = kStatusPending;
    q.NotifiedAt = 0;
  }
  return queue;
}

PendingActions PruneFinished(PendingActions queue, std::size_t keep) {
  std::size_t succeeded =
      std::ranges::count(queue.Actions, std::string_view(kStatusSucceeded), &PendingAction::Status);
  if (succeeded <= keep) return queue;
  std::size_t drop = succeeded - keep;  // the oldest ones
  std::erase_if(queue.Actions, [&](const PendingAction& a) {
    if (drop == 0 || a.Status != kStatusSucceeded) return false;
    --drop;
    return true;
  });
  return queue;
}

}  // namespace hivekit::daemon::store
