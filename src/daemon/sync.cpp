// Server synchronisation: configuration pulls, event replay and handling, the
// start-up sync and the installed-update scan, and the queue and cursor
// writes they share.

#include <algorithm>
#include <map>

#include "daemon/daemon.hpp"
#include "httpx/httpx.hpp"
#include "semver/semver.hpp"

namespace hivekit::daemon {

namespace {

// Keeps the local desired configuration, action queue and event cursor in step with the server.
// Config pulls, skill events and the update scan ask rec_ for a plan, write the resulting actions
// through EnqueueActions and then call SignalWork. Two positions in the client state,
// DeviceRevision and LastEventID, say how far the server's changes have been dealt with. They move
// after the queue write, so a failure in between repeats work instead of losing it. Client state
// is loaded and saved under client_state_mu_, while config_sync_mu_ covers a whole pull.
store::DesiredConfig FromServer(const serverapi::DesiredConfigVo& remote) {
  store::DesiredConfig next;
  next.DeviceRevision = remote.DeviceRevision;
  std::vector<store::DesiredSkill> skills;
  skills.reserve(remote.DesiredSkills.size());
  for (const auto& r : remote.DesiredSkills) {
    store::DesiredSkill s;
    s.Name = r.Name;
    s.VersionPolicy = r.VersionPolicy;
    s.VersionPolicyConflict = r.VersionPolicyConflict;
    // Policies are kept as serialized JSON text; with none, the field stays at its default.
    if (!r.ConflictingPolicies.empty()) {
      std::vector<std::string> texts;
      texts.reserve(r.ConflictingPolicies.size());
      for (const auto& p : r.ConflictingPolicies) texts.push_back(p.dump());
      s.ConflictingPolicies = std::move(texts);
    }
    s.Sources = r.Sources;
    s.AutoInstall = r.AutoInstall;
    s.AutoUpdate = r.AutoUpdate;
    s.AutoRemove = r.AutoRemove;
    skills.push_back(std::move(s));
  }
  next.DesiredSkills = std::move(skills);
  return next;
}

bool IsInstallOrUpdate(const store::PendingAction& a) {
  return a.Action == store::kActionInstall || a.Action == store::kActionUpdate;
}

// Whether the queue already waits to bring `a`'s resource to a higher version
// than `a` asks for.
bool BelowPending(const store::PendingActions& queue, const store::PendingAction& a) {
  // Other kinds of action are never held back by a queued version.
  if (!IsInstallOrUpdate(a)) return false;
  return std::ranges::any_of(queue.Actions, [&](const store::PendingAction& q) {
    // An empty status counts as pending. With 1.3.0 pending for a skill, a request for 1.2.0 is
    // below it, while 1.3.0 or 1.4.0 is not.
    const bool pending = q.Status.empty() || q.Status == store::kStatusPending;
    return pending && q.SkillName == a.SkillName && IsInstallOrUpdate(q) &&
           semver::CompareVersions(q.TargetVersion, a.TargetVersion) > 0;
  });
}

// The "deviceRevision" of a config or init event, when the data says one.
std::optional<std::int64_t> RevisionOf(std::string_view data) {
  // Without exceptions, malformed text gives a discarded value, which is not an object and so ends
  // at the next check.
  auto doc = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("deviceRevision");
  // A revision sent as a string or a float such as 7.0 is treated as absent, not converted.
  if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

// ---- Client state and queue ----

Result<store::ClientState> Daemon::LoadClientState() {
  std::lock_guard lock(client_state_mu_);
  return st_->LoadClientState();
}

Status Daemon::UpdateClientState(const std::function<void(store::ClientState&)>& change) {
  // The lock spans load, change and save, so two updates of different fields cannot overwrite each
  // other. The callback runs under the mutex that LoadClientState also takes, so it should do no
  // more than edit the struct.
  std::lock_guard lock(client_state_mu_);
  HK_TRY_ASSIGN(auto state, st_->LoadClientState());
  change(state);
  return st_->SaveClientState(state);
}

Status Daemon::EnqueueActions(const std::vector<store::PendingAction>& actions,
                              bool never_below_pending) {
  if (actions.empty()) return {};
  // Held from load to save: the action worker and other planners rewrite the
  // same file, and a cycle between ours would drop what it queued.
  auto guard = st_->LockActions();
  auto queue = st_->LoadActions();
  if (!queue) return Wrap("读动作队列失败", queue.error());
  // The queue is updated in place as the loop runs, so BelowPending also sees actions added
  // earlier in the same batch. One save after the loop writes the batch together.
  for (const auto& a : actions) {
    if (never_below_pending && BelowPending(*queue, a)) continue;
    *queue = store::UpsertAction(std::move(*queue), a);
  }
  if (auto saved = st_->SaveActions(*queue); !saved) return Wrap("写动作队列失败", saved.error());
  return {};
}

bool Daemon::EnqueueOrWarn(const std::vector<store::PendingAction>& actions,
                           bool never_below_pending) {
  auto queued = EnqueueActions(actions, never_below_pending);
  if (!queued) log_.Warnf("%s", queued.error().message().c_str());
  return queued.has_value();
}

// ---- Configuration ----

Status Daemon::PullAndReconcileConfig(const Context& ctx) {
  // Held across the request and the writes, so two triggers cannot both plan from the same
  // previous configuration.
  std::lock_guard sync(config_sync_mu_);
  HK_TRY_ASSIGN(auto remote, session_->APIClient().AgentConfiguration(ctx));
  HK_TRY_ASSIGN(auto previous, st_->LoadDesiredConfig());
  store::DesiredConfig next = FromServer(remote);
  HK_TRY_ASSIGN(auto state, LoadClientState());

  const std::int64_t rev = next.DeviceRevision;
  // A revision behind either stored position is dropped and reported as success. With both at 7, a
  // reply of 6 changes nothing.
  if (rev < previous.DeviceRevision || rev < state.DeviceRevision) {
    log_.Warnf("忽略倒退的设备配置 revision=%lld(期望配置=%lld,游标=%lld)",
               static_cast<long long>(rev), static_cast<long long>(previous.DeviceRevision),
               static_cast<long long>(state.DeviceRevision));
    return {};
  }
  // Both positions must match before the pull is skipped. If an earlier run stored configuration 8
  // but failed to move the cursor from 7, revision 8 passes through here again and the cursor
  // catches up.
  if (rev == previous.DeviceRevision && rev == state.DeviceRevision) return {};

  HK_TRY_ASSIGN(auto inventory, st_->LoadInventory());
  HK_TRY_ASSIGN(auto actions, rec_->PlanConfigReconcile(ctx, previous, inventory, next));
  // The actions go into the queue before anything records this revision as
  // seen: if the queue cannot be written the pull fails and the next trigger
  // plans the same change again, instead of finding nothing new.
  HK_TRY(EnqueueActions(actions));
  // Signalled before the two writes below, because either can return early while the actions are
  // already queued.
  if (!actions.empty()) SignalWork();
  HK_TRY(st_->ReplaceDesiredConfig(next));
  // The state is loaded afresh inside the update, and the max keeps the cursor from moving back if
  // it has advanced since the check above.
  HK_TRY(UpdateClientState(
      [rev](store::ClientState& s) { s.DeviceRevision = std::max(s.DeviceRevision, rev); }));
  SignalWork();
  return {};
}

Status Daemon::SyncConfigIfStale(const Context& ctx) {
  HK_TRY_ASSIGN(auto beat, session_->APIClient().Heartbeat(ctx, LanIP()));
  HK_TRY_ASSIGN(auto state, LoadClientState());
  // The heartbeat reply carries the server's revision: a stored 4 against 5 pulls, an equal one
  // costs no configuration request.
  if (state.DeviceRevision < beat.DeviceRevision) return PullAndReconcileConfig(ctx);
  return {};
}

Status Daemon::StartupReconcile(const Context& ctx) {
  // Plans from what is stored locally and only queues; StartupSync signals the worker once at its
  // end.
  HK_TRY_ASSIGN(auto desired, st_->LoadDesiredConfig());
  HK_TRY_ASSIGN(auto inventory, st_->LoadInventory());
  HK_TRY_ASSIGN(auto actions, rec_->PlanStartup(ctx, desired, inventory));
  return EnqueueActions(actions);
}

void Daemon::StartupSync(const Context& ctx) {
  RefreshSubEnabled(ctx);
  // A failed step is logged and the next still runs. Configuration comes first because event
  // replay and the reconcile both plan against the stored desired configuration.
  if (auto synced = SyncConfigIfStale(ctx); !synced) {
    log_.Warnf("同步配置失败: %s", synced.error().message().c_str());
  }
  if (auto replayed = ReplayEvents(ctx); !replayed) {
    log_.Warnf("补拉事件失败: %s", replayed.error().message().c_str());
  }
  if (auto planned = StartupReconcile(ctx); !planned) {
    log_.Warnf("启动 reconcile 失败: %s", planned.error().message().c_str());
  }
  SignalWork();
}

// ---- Events ----

Status Daemon::ReplayEvents(const Context& ctx) {
  HK_TRY_ASSIGN(auto state, LoadClientState());
  auto page = session_->APIClient().FetchEventsAfter(ctx, state.LastEventID);
  if (!page) {
    const auto* api = httpx::AsAPIError(page.error());
    // Only an expired replay window has a fallback; other failures go back to the caller. The pull
    // comes first so that StartupReconcile plans with the fresh configuration, and the reconcile
    // is still needed because a pull at an unchanged revision plans nothing.
    if (api == nullptr || !api->IsReplayExpired()) return std::unexpected(std::move(page).error());
    log_.Warnf("补拉窗口已过期,改走全量对账");
    HK_TRY(PullAndReconcileConfig(ctx));
    return StartupReconcile(ctx);
  }
  for (const auto& event : page->Events) {
    // An event that could not be dealt with stays ahead of the cursor, so
    // the page's end must not move the cursor past it either.
    if (!HandleSkillEvent(ctx, event)) return {};
  }
  if (!page->NextEventID.empty()) {
    HK_TRY(UpdateClientState([&](store::ClientState& s) { s.LastEventID = page->NextEventID; }));
  }
  return {};
}

// Returns false when the inventory cannot be read or the queue cannot be written, which leaves the
// cursor in front of this event. An event that needs no action counts as handled.
bool Daemon::HandleSkillEvent(const Context&, const serverapi::SkillEventVo& event) {
  const std::string name = event.SkillName();
  const std::string version = event.SkillVersion();
  if (event.Type == "skill.version_revoked") {
    log_.Infof("收到版本撤回: %s@%s(不静默卸载)", name.c_str(), version.c_str());
  } else if (event.Type == "skill.version_published") {
    auto inventory = st_->LoadInventory();
    if (!inventory) {
      log_.Warnf("读安装清单失败: %s", inventory.error().message().c_str());
      return false;
    }
    auto desired = st_->LoadDesiredConfig();
    // An unreadable desired configuration does not stop the event: planning goes on with an empty
    // one, whereas an unreadable inventory ends it above.
    auto action = rec_->PlanSkillEvent(name, version, *inventory,
                                       desired ? *desired : store::DesiredConfig{});
    if (action) {
      // Replayed events arrive oldest first; an old version's event must not
      // undo the newer install that the configuration or a later event queued.
      if (!EnqueueOrWarn({*action}, /*never_below_pending=*/true)) return false;
      SignalWork();
    }
  } else {
    log_.Debugf("忽略未知事件类型: %s", event.Type.c_str());
  }
  // Revoked and unknown events move the cursor too, otherwise replay would return to them each
  // time. A failed cursor write is ignored; the event may then be delivered again.
  if (!event.EventID.empty()) {
    (void)UpdateClientState([&](store::ClientState& s) { s.LastEventID = event.EventID; });
  }
  return true;
}

void Daemon::HandleConfigRevision(const Context& ctx, std::string_view data, const char* failure) {
  auto rev = RevisionOf(data);
  if (!rev) return;
  auto state = LoadClientState();
  // When the client state cannot be read the pull goes ahead, since PullAndReconcileConfig makes
  // its own comparison.
  if (state && *rev <= state->DeviceRevision) return;
  if (auto pulled = PullAndReconcileConfig(ctx); !pulled) {
    log_.Warnf("%s: %s", failure, pulled.error().message().c_str());
  }
}

void Daemon::DispatchStreamEvent(const Context& ctx, const serverapi::SSEEvent& event) {
  if (event.Event == "skill") {
    auto doc = nlohmann::json::parse(event.Data, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return;
    serverapi::SkillEventVo vo;
    // A valid JSON object may still lack a field or hold the wrong type, which from_json reports
    // by throwing; such an event is dropped.
    try {
      from_json(doc, vo);
    } catch (const nlohmann::json::exception&) {
      return;
    }
    HandleSkillEvent(ctx, vo);
  } else if (event.Event == "config") {
    HandleConfigRevision(ctx, event.Data, "配置变更拉取失败");
  } else if (event.Event == "init") {
    HandleConfigRevision(ctx, event.Data, "首连兜底拉配置失败");
  }
}

// ---- Installed-update scan ----

void Daemon::ScanInstalledUpdates(const Context& ctx) {
  auto inventory = st_->LoadInventory();
  if (!inventory) {
    log_.Warnf("扫描已装更新读清单失败: %s", inventory.error().message().c_str());
    return;
  }
  std::map<std::string, std::string> latest;
  for (const auto& [name, item] : inventory->Items) {
    if (ctx.Done()) return;
    if (!item.Type.empty() && item.Type != "skill" && item.Type != "plugin") continue;
    if (!item.FromRegistry) continue;
    auto detail = session_->APIClient().AgentSkillDetail(ctx, name);
    if (detail && !detail->Latest.empty()) latest[name] = detail->Latest;
  }
  if (latest.empty()) return;
  auto desired = st_->LoadDesiredConfig();
  auto actions =
      rec_->PlanInstalledUpdates(*inventory, desired ? *desired : store::DesiredConfig{}, latest);
  if (actions.empty() || !EnqueueOrWarn(actions)) return;
  SignalWork();
  log_.Infof("已装 skill 更新扫描:发现 %d 项可更新", static_cast<int>(actions.size()));
}

}  // namespace hivekit::daemon
