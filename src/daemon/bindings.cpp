// What the daemon hands the planner and the processor, the IPC handler, the
// records as JSON, and the LAN address.

#include <algorithm>
#include <cctype>
#include <string>

#include "daemon/daemon.hpp"
#include "httpx/httpx.hpp"
#include "model/model.hpp"

namespace hivekit::daemon {

namespace {

// A list the way the organisation's Go tools print one: "[a b]".
std::string ListText(const std::vector<std::string>& items) {
  // No items give "[]". Items are not quoted, so one that contains a blank reads like two.
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

// Only the name is lower-cased, in its own copy, so the prefixes must be given in lower case. The
// unsigned char parameter matters because std::tolower is undefined for negative values other than
// EOF.
bool StartsWithAnyLower(std::string name, std::initializer_list<std::string_view> prefixes) {
  std::ranges::transform(name, name.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::ranges::any_of(prefixes, [&](std::string_view p) { return name.starts_with(p); });
}

}  // namespace

// ---- Bindings of the planner's interfaces ----

class Daemon::RegistryAdapter : public reconcile::Registry {
 public:
  // Holds a function instead of a client, so each lookup uses the client the session supplies at
  // that moment.
  explicit RegistryAdapter(std::function<serverapi::Client()> client)
      : client_(std::move(client)) {}

  Result<std::string> LatestVersion(const Context& ctx, std::string_view name) override {
    HK_TRY_ASSIGN(auto detail, client_().AgentSkillDetail(ctx, name));
    return detail.Latest;
  }
  // Keeps the server's order. It fetches the detail anew, so its answer and that of LatestVersion
  // may reflect different moments.
  Result<std::vector<std::string>> Versions(const Context& ctx, std::string_view name) override {
    HK_TRY_ASSIGN(auto detail, client_().AgentSkillDetail(ctx, name));
    std::vector<std::string> out;
    out.reserve(detail.Versions.size());
    for (const auto& v : detail.Versions) out.push_back(v.Version);
    return out;
  }

 private:
  std::function<serverapi::Client()> client_;
};

class Daemon::ExecAdapter : public reconcile::Executor {
 public:
  explicit ExecAdapter(Daemon& d) : d_(d) {}

  Outcome<void> Install(const Context& ctx, std::string_view name,
                        std::string_view version) override {
    const InstallAction& install = d_.opts_.Install;
    if (!install) return Fail(kInstallHookUnset);
    HK_TRY_ASSIGN(bool replaced, ReplacedByUser(name));
    if (replaced) return {};
    Outcome<void> done = install(ctx, name, version, d_.CurrentAccess());
    if (!done) {
      const Error& cause = done.error().Cause;
      const auto* api = httpx::AsAPIError(cause);
      if (api != nullptr && api->IsDeviceUserForbidden()) d_.NoteUserForbidden(name, cause);
      return done;
    }
    auto sources = d_.st_->LoadInstallSources();
    if (!sources) {
      d_.log_.Warnf("写安装来源失败 %.*s: %s", static_cast<int>(name.size()), name.data(),
                    sources.error().message().c_str());
      return {};
    }
    auto& origin = sources->Sources[std::string(name)];
    if (origin == store::kOriginGroup) return {};
    origin = store::kOriginGroup;
    if (auto saved = d_.st_->SaveInstallSources(*sources); !saved) {
      d_.log_.Warnf("写安装来源失败 %.*s: %s", static_cast<int>(name.size()), name.data(),
                    saved.error().message().c_str());
    }
    return {};
  }

  Outcome<void> Remove(const Context& ctx, std::string_view name) override {
    const RemoveAction& remove = d_.opts_.Remove;
    if (!remove) return Fail(kRemoveHookUnset);
    HK_TRY_ASSIGN(bool replaced, ReplacedByUser(name));
    if (replaced) return {};
    if (Outcome<void> done = remove(ctx, name); !done) return done;
    ForgetClaim(name);
    return {};
  }

 private:
  // Whether the user lock file now holds `name` from somewhere other than the
  // registry: the user replaced what the daemon installed. It is theirs from
  // then on, so the daemon drops its claim instead of updating or removing it.
  Result<bool> ReplacedByUser(std::string_view name) {
    HK_TRY_ASSIGN(auto source, d_.st_->UserLockSource(name));
    if (!source || source->Type == model::kLockSourceServer) return false;
    ForgetClaim(name);
    d_.log_.Infof("%.*s 已由用户换成自己的安装(来源 %s),daemon 不再管理,保持原样",
                  static_cast<int>(name.size()), name.data(), source->Type.c_str());
    return true;
  }

  void ForgetClaim(std::string_view name) {
    auto sources = d_.st_->LoadInstallSources();
    if (!sources || sources->Sources.erase(std::string(name)) == 0) return;
    if (auto saved = d_.st_->SaveInstallSources(*sources); !saved) {
      d_.log_.Warnf("写安装来源失败 %.*s: %s", static_cast<int>(name.size()), name.data(),
                    saved.error().message().c_str());
    }
  }

  Daemon& d_;
};

class Daemon::LogNotifier : public reconcile::Notifier {
 public:
  LogNotifier(runtime::Logger& log, runtime::StatusWriter& status) : log_(log), status_(status) {}
  void NotifyAction(const store::PendingAction& a) override {
    log_.Infof("待确认动作: %s %s@%s (来源 %s)", a.Action.c_str(), a.SkillName.c_str(),
               a.TargetVersion.c_str(), ListText(a.Sources).c_str());
  }
  // The status file keeps the last failure, so that `daemon status` can say
  // why a resource did not arrive, until the resource goes through.
  void ActionFinished(const store::PendingAction& a, const Error* failure) override {
    if (failure != nullptr) {
      status_.NoteFailure(a.Key(), failure->message());
    } else {
      status_.ClearFailureOf(a.SkillName);
    }
  }

 private:
  runtime::Logger& log_;
  runtime::StatusWriter& status_;
};

class Daemon::LoggerAdapter : public reconcile::Logger {
 public:
  explicit LoggerAdapter(runtime::Logger& log) : log_(log) {}
  void Info(std::string_view line) override { log_.Line("INFO", line); }
  void Warn(std::string_view line) override { log_.Line("WARN", line); }

 private:
  runtime::Logger& log_;
};

Status Daemon::InitLocal() {
  HK_TRY(EnsureStatusWriter());
  if (!st_) {
    HK_TRY_ASSIGN(auto st, store::Store::Open());
    st_.emplace(std::move(st));
  }
  HK_TRY_ASSIGN(auto local, device::InitLocal());
  install_id_ = local.InstallID;
  session_ =
      std::make_unique<device::Session>(std::move(local.Creds), log_, *status_, opts_.Device);
  auto registry = std::make_shared<RegistryAdapter>([this] { return session_->APIClient(); });
  rec_.emplace(registry);
  proc_ = std::make_unique<reconcile::Processor>(*st_, std::make_shared<ExecAdapter>(*this),
                                                 std::make_shared<LogNotifier>(log_, *status_),
                                                 std::make_shared<LoggerAdapter>(log_));
  return {};
}

// ---- IPC handler ----

Result<nlohmann::ordered_json> Daemon::GetStatus(const Context&) {
  // Without a status writer, or when its file cannot be read, the caller gets a default StatusInfo
  // instead of an error.
  runtime::StatusInfo info;
  if (status_) {
    if (auto read = runtime::ReadStatus(status_->Path())) info = *read;
  }
  return runtime::StatusToJSON(info);
}

Result<nlohmann::ordered_json> Daemon::GetMe(const Context&) {
  auto me = CachedMe();
  // No cached record is a successful answer holding JSON null, which callers can tell apart from
  // an error.
  if (!me) return nlohmann::ordered_json(nullptr);
  return MeToJSON(*me);
}

Status Daemon::Shutdown(const Context&) {
  // When run as a service, the daemon refuses to stop on an IPC request; otherwise Cancel is
  // called and success returned.
  if (opts_.IsService) return Fail(ipc::kServiceShutdownRefused);
  Cancel();
  return {};
}

Status Daemon::SyncConfiguration(const Context& ctx) { return PullAndReconcileConfig(ctx); }

Status Daemon::Reconnect(const Context& ctx) {
  // A device registered again brings a new refresh token: the token worker (or,
  // before the first authentication, the start-up retry) takes it up now.
  SignalRefresh();
  if (CurrentAccess().empty()) return {};
  return PullAndReconcileConfig(ctx);
}

Status Daemon::CheckUpdates(const Context& ctx) {
  // The result is held back so that SignalWork runs even when the replay fails; the caller still
  // learns of the failure.
  Status replayed = ReplayEvents(ctx);
  SignalWork();
  return replayed;
}

Result<nlohmann::ordered_json> Daemon::GetPendingActions(const Context&) {
  // The store is opened by InitLocal; before that the queue is reported as empty.
  if (!st_) return nlohmann::ordered_json::array();
  HK_TRY_ASSIGN(auto queue, st_->LoadActions());
  auto out = nlohmann::ordered_json::array();
  for (const auto& a : queue.Actions) out.push_back(ActionToJSON(a));
  return out;
}

Result<nlohmann::ordered_json> Daemon::SubscribeGroup(const Context& ctx, std::string_view group) {
  HK_TRY(Subscribe(ctx, group));
  // The reply comes from the cached record, so it shows the new subscription only as far as that
  // cache has been updated.
  return GetMe(ctx);
}

Result<nlohmann::ordered_json> Daemon::UnsubscribeGroup(const Context& ctx,
                                                        std::string_view group) {
  HK_TRY(Unsubscribe(ctx, group));
  return GetMe(ctx);
}

// ---- Records ----

nlohmann::ordered_json MeToJSON(const serverapi::AgentMeVo& me) {
  // The keys are what readers of this JSON depend on, and ordered_json keeps them in this order.
  // Each element must remain a pair starting with a string, or nlohmann would build an array
  // instead of an object.
  return nlohmann::ordered_json{{"deviceId", me.DeviceID},
                                {"userId", me.UserID},
                                {"deviceName", me.DeviceName},
                                {"lanIp", me.LanIP},
                                {"platform", me.Platform},
                                {"agentVersion", me.AgentVersion},
                                {"status", me.Status},
                                {"subscriptionEnabled", me.SubscriptionEnabled},
                                {"deviceRevision", me.DeviceRevision},
                                {"subscribedGroups", me.SubscribedGroups}};
}

nlohmann::ordered_json ActionToJSON(const store::PendingAction& a) {
  return nlohmann::ordered_json{{"skillName", a.SkillName},
                                {"targetVersion", a.TargetVersion},
                                {"action", a.Action},
                                {"sources", a.Sources},
                                {"executionPolicy", a.ExecutionPolicy},
                                {"status", a.Status},
                                {"notifiedAt", a.NotifiedAt},
                                {"autoRemove", a.AutoRemove}};
}

// ---- LAN address ----

std::string PickLanIP(const std::vector<platform::InterfaceAddress>& addresses) {
  std::string fallback;
  for (const auto& a : addresses) {
    if (!a.Up || a.Loopback) continue;
    // Matches by prefix, so numbered interfaces such as "utun3" or "bridge100" are passed over
    // too.
    if (StartsWithAnyLower(a.Name, {"utun", "awdl", "llw", "bridge"})) continue;
    const std::uint8_t* v4 = a.Bytes.data();
    if (a.IPv6) {
      const bool mapped = std::all_of(a.Bytes.begin(), a.Bytes.begin() + 10,
                                      [](std::uint8_t b) { return b == 0; }) &&
                          a.Bytes[10] == 0xff && a.Bytes[11] == 0xff;
      if (!mapped) continue;
      v4 = a.Bytes.data() + 12;
    }
    // Catches loopback addresses on an interface not flagged as loopback, including mapped ones.
    if (v4[0] == 127) continue;
    std::string text = std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." +
                       std::to_string(v4[2]) + "." + std::to_string(v4[3]);
    // The mask keeps the upper four bits, so 172.16 to 172.31 match: 31 & 0xf0 is 16, but 32 &
    // 0xf0 is 32.
    const bool private_range =
        v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xf0) == 16) || (v4[0] == 192 && v4[1] == 168);
    if (private_range) return text;
    if (fallback.empty()) fallback = std::move(text);
  }
  return fallback;
}

std::string LocalLanIP() {
  auto addresses = platform::InterfaceAddresses();
  // A failed interface query looks the same to the caller as having no usable address.
  return addresses ? PickLanIP(*addresses) : std::string();
}

}  // namespace hivekit::daemon
