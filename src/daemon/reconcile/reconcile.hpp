// daemon/reconcile: what the daemon should do about the resources on the
// device, and doing it. Version policies ("^1.2.0", "~1.2.0", ">=1.0.0 <2.0.0",
// "=1.2.3", "latest") pick a target version; the Reconciler turns server events,
// configuration changes and version lists into queued actions; the Processor
// walks the queue and runs, announces or holds each action by its execution
// policy. The daemon supplies the registry, executor, notifier and logger.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "daemon/store/store.hpp"

namespace hivekit::daemon::reconcile {

// Whether `version` satisfies `policy` (trimmed first): empty or "latest" match
// everything; an exact version ("1.2.3", "=1.2.3") matches what compares equal;
// "^x.y.z" the same major from x.y.z up; "~x.y.z" the same major and minor from
// x.y.z up; otherwise blank- or comma-separated comparators (>=, <=, >, <, =,
// none for equality) that must all hold. A version text that does not parse,
// in the policy or as the candidate, never rules a version out.
bool MatchesPolicy(std::string_view version, std::string_view policy);

// The version `policy` asks for: `latest` for empty or "latest", the text of an
// exact policy, else the greatest of `versions` that matches (the first of
// equals), or `latest` when none does.
std::string ResolveTarget(std::string_view policy, std::string_view latest,
                          const std::vector<std::string>& versions);

// The server's version lists for a resource. Both may fail.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual Result<std::string> LatestVersion(const Context& ctx, std::string_view name) = 0;
  // Every published version, in the server's order.
  virtual Result<std::vector<std::string>> Versions(const Context& ctx, std::string_view name) = 0;
};

// Installs into and removes from the device; called one action at a time. A
// failure's suggestion, when it has one, is logged with its message.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Outcome<void> Install(const Context& ctx, std::string_view name,
                                std::string_view version) = 0;
  virtual Outcome<void> Remove(const Context& ctx, std::string_view name) = 0;
};

// Announces a manual action that waits for the user's policy, and hears how
// each action that ran ended.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void NotifyAction(const store::PendingAction& action) = 0;
  // `failure` is null when the action succeeded.
  virtual void ActionFinished(const store::PendingAction& /*action*/, const Error* /*failure*/) {}
};

// Where the processor reports each finished action; lines come formatted.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Info(std::string_view line) = 0;
  virtual void Warn(std::string_view line) = 0;
};

// The planner. Stateless apart from the registry it asks; safe on any thread
// as long as the registry is.
class Reconciler {
 public:
  explicit Reconciler(std::shared_ptr<Registry> reg) : reg_(std::move(reg)) {}

  // What a newly available `version` of `name` calls for: nothing when the
  // name is neither installed nor desired, when it is installed from
  // somewhere other than the registry, when the desired policy rejects the
  // version, or when the installed version is not older (or not comparable);
  // otherwise an install (not installed) or update, from "skill_event",
  // "automatic" when desired and "manual" when only installed.
  std::optional<store::PendingAction> PlanSkillEvent(std::string_view name,
                                                     std::string_view version,
                                                     const store::LocalInventory& inventory,
                                                     const store::DesiredConfig& desired) const;

  // PlanSkillEvent for every installed skill or plugin (or item of no type)
  // with a non-empty entry in `latest` (name to newest version).
  std::vector<store::PendingAction> PlanInstalledUpdates(
      const store::LocalInventory& inventory, const store::DesiredConfig& desired,
      const std::map<std::string, std::string>& latest) const;

  // Installs and updates that bring each desired resource of `next` to its
  // policy's target ("automatic", from "config_sync"; nothing for one the user
  // installed from elsewhere than the registry), then removals of the
  // resources `previous` desired and `next` no longer does, unless the user
  // installed them ("automatic" when the old entry allowed automatic removal,
  // else "disabled"). Any failed version query fails the whole plan.
  Result<std::vector<store::PendingAction>> PlanConfigReconcile(
      const Context& ctx, const store::DesiredConfig& previous,
      const store::LocalInventory& inventory, const store::DesiredConfig& next) const;

  // The install and update half of PlanConfigReconcile over `desired`, from
  // "startup_check".
  Result<std::vector<store::PendingAction>> PlanStartup(
      const Context& ctx, const store::DesiredConfig& desired,
      const store::LocalInventory& inventory) const;

 private:
  Result<std::string> ResolveDesiredTarget(const Context& ctx,
                                           const store::DesiredSkill& skill) const;
  Result<std::vector<store::PendingAction>> PlanDesired(const Context& ctx,
                                                        const store::DesiredConfig& desired,
                                                        const store::LocalInventory& inventory,
                                                        std::string_view source) const;

  std::shared_ptr<Registry> reg_;
};

// Milliseconds since 1970-01-01 UTC.
using NowMillis = std::function<std::int64_t()>;
std::int64_t SystemNowMillis();

// Runs the queue. Meant for one thread (the daemon's action worker); other
// threads may enqueue meanwhile under Store::LockActions.
class Processor {
 public:
  Processor(store::Store st, std::shared_ptr<Executor> exec, std::shared_ptr<Notifier> note,
            std::shared_ptr<Logger> log, NowMillis now = SystemNowMillis)
      : st_(std::move(st)),
        exec_(std::move(exec)),
        note_(std::move(note)),
        log_(std::move(log)),
        now_(std::move(now)) {}

  // One pass over the pending actions in queue order: "automatic" ones run;
  // "manual" ones run when they come from a server event and policy.json allows
  // automatic updates, else are announced once (when `notify`); others wait.
  // Each run ends "succeeded" or "failed" (logged). When the context ends, no
  // further action starts and one it interrupted stays pending. The statuses
  // are written once at the end into the queue as it then is, so actions
  // enqueued meanwhile are kept, and only the last kKeptSucceeded succeeded
  // actions stay with the pending and failed ones. Errors: the queue's load
  // or save.
  Status ProcessPending(const Context& ctx, bool notify);

 private:
  bool AutoUpdateGoverns(const store::PendingAction& a) const;
  // False when the context ended during the action, which then stays pending.
  bool RunAction(const Context& ctx, store::PendingAction& a);

  store::Store st_;
  std::shared_ptr<Executor> exec_;
  std::shared_ptr<Notifier> note_;
  std::shared_ptr<Logger> log_;
  NowMillis now_;
};

}  // namespace hivekit::daemon::reconcile
