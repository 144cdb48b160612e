#include <chrono>

#include "base/decode.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "daemon/runtime/runtime.hpp"
#include "fsx/fsx.hpp"
#include "platform/file.hpp"

namespace hivekit::daemon::runtime {

namespace fs = std::filesystem;

namespace {

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

nlohmann::ordered_json StatusToJSON(const StatusInfo& s) {
  nlohmann::ordered_json j;
  j["state"] = s.State;
  j["deviceId"] = s.DeviceID;
  j["pid"] = s.Pid;
  if (!s.AgentVersion.empty()) j["agentVersion"] = s.AgentVersion;
  if (!s.AgentBuild.empty()) j["agentBuild"] = s.AgentBuild;
  if (!s.AgentArtifact.empty()) j["agentArtifact"] = s.AgentArtifact;
  if (!s.ServiceLevel.empty()) j["serviceLevel"] = s.ServiceLevel;
  if (s.ManagedService) j["managedService"] = true;
  if (!s.Detail.empty()) j["detail"] = s.Detail;
  j["updatedAt"] = s.UpdatedAt;
  if (s.LastFailure) {
    j["lastFailure"] = nlohmann::ordered_json{{"action", s.LastFailure->Action},
                                              {"error", s.LastFailure->Error},
                                              {"at", s.LastFailure->At}};
  }
  return j;
}

Result<StatusInfo> ParseStatus(std::string_view text) {
  return decode::ParseWhole<StatusInfo>(text, [](decode::Scanner& s, StatusInfo& out) {
    constexpr std::string_view kRecord = "StatusInfo";
    return decode::ReadObject(s, {}, "daemon.StatusInfo", [&](std::string_view key) -> Status {
      decode::Field f{kRecord, key};
      if (key == "state") return decode::ReadString(s, f, out.State);
      if (key == "deviceId") return decode::ReadString(s, f, out.DeviceID);
      if (key == "pid") return decode::ReadInt(s, f, out.Pid, INT32_MIN, INT32_MAX, "int");
      if (key == "agentVersion") return decode::ReadString(s, f, out.AgentVersion);
      if (key == "agentBuild") return decode::ReadString(s, f, out.AgentBuild);
      if (key == "agentArtifact") return decode::ReadString(s, f, out.AgentArtifact);
      if (key == "serviceLevel") return decode::ReadString(s, f, out.ServiceLevel);
      if (key == "managedService") return decode::ReadBool(s, f, out.ManagedService);
      if (key == "detail") return decode::ReadString(s, f, out.Detail);
      if (key == "updatedAt") return decode::ReadInt64(s, f, out.UpdatedAt);
      if (key == "lastFailure") {
        ActionFailure failure;
        bool present = false;
        HK_TRY(decode::ReadObject(s, f, "daemon.ActionFailure", [&](std::string_view k) -> Status {
          present = true;
          decode::Field g{"ActionFailure", k};
          if (k == "action") return decode::ReadString(s, g, failure.Action);
          if (k == "error") return decode::ReadString(s, g, failure.Error);
          if (k == "at") return decode::ReadInt64(s, g, failure.At);
          return s.SkipValue();
        }));
        if (present) out.LastFailure = std::move(failure);
        return {};
      }
      return s.SkipValue();
    });
  });
}

Result<StatusInfo> ReadStatus(const fs::path& status_file) {
  HK_TRY_ASSIGN(auto text, fsx::ReadFileIfExists(status_file));
  if (!text) {
    StatusInfo stopped;
    stopped.State = "stopped";
    return stopped;
  }
  auto status = ParseStatus(*text);
  if (!status) return Wrap(Sprintf("parse %s", status_file.c_str()), status.error());
  return status;
}

Result<StatusInfo> ReadStatus() {
  HK_TRY_ASSIGN(auto dir, RunDir());
  return ReadStatus(dir / "status.json");
}

StatusWriter::StatusWriter(fs::path status_file, AgentIdentity identity,
                           std::function<std::string()> device_id)
    : path_(std::move(status_file)),
      identity_(std::move(identity)),
      device_id_(std::move(device_id)) {}

void StatusWriter::Write(std::string_view state, std::string_view detail) {
  std::lock_guard lock(mu_);
  WriteLocked(state, detail);
}

void StatusWriter::Touch() {
  std::lock_guard lock(mu_);
  RewriteLocked();
}

void StatusWriter::RewriteLocked() {
  auto current = ReadStatus(path_);
  if (!current || current->Pid != platform::ProcessId() || current->State.empty()) return;
  WriteLocked(current->State, current->Detail);
}

void StatusWriter::NoteFailure(std::string_view action, std::string_view error) {
  std::lock_guard lock(mu_);
  last_failure_ = ActionFailure{std::string(action), MaskSecrets(error), NowMillis()};
  RewriteLocked();
}

void StatusWriter::ClearFailureOf(std::string_view resource) {
  std::lock_guard lock(mu_);
  if (!last_failure_ || !last_failure_->Action.starts_with(std::string(resource) + "@")) return;
  last_failure_.reset();
  RewriteLocked();
}

void StatusWriter::WriteLocked(std::string_view state, std::string_view detail) {
  StatusInfo s;
  s.State = std::string(state);
  s.DeviceID = device_id_ ? device_id_() : std::string();
  s.Pid = platform::ProcessId();
  s.AgentVersion = identity_.Version;
  s.AgentBuild = identity_.Build;
  s.AgentArtifact = identity_.Artifact;
  s.ServiceLevel = identity_.ServiceLevel;
  s.ManagedService = s.ServiceLevel == "user" || s.ServiceLevel == "system";
  s.Detail = MaskSecrets(detail);
  s.UpdatedAt = NowMillis();
  s.LastFailure = last_failure_;
  // Replaced, never written through: a link planted at the path would
  // otherwise have the daemon overwrite whatever it points to.
  auto text = EncodeJSON(StatusToJSON(s), JsonStyle::kIndented);
  if (text) (void)fsx::AtomicWritePrivate(path_, *text + "\n");
}

}  // namespace hivekit::daemon::runtime
