// The restart-required record: what a later call, or the administrator, has
// still to finish.
#include "base/decode.hpp"
#include "base/strings.hpp"
#include "daemon/versionsync/versionsync.hpp"
#include "flock/flock.hpp"
#include "fsx/fsx.hpp"
#include "semver/semver.hpp"

namespace fs = std::filesystem;

namespace hivekit::daemon::versionsync {

namespace {

// Stores, as a JSON file, the daemon version that a restart has still to bring up, and defines the
// version comparison that decides when the record may change. Save and ClearIfSatisfied each read,
// compare and write inside UnderRecordLock, so concurrent callers cannot act on a stale record.
// Together they move the record forward: a lower expected version does not replace a higher one,
// and the file goes once the running daemon is at least as new.
constexpr auto kRecordLockWait = std::chrono::seconds(3);

Status ReadIdentity(decode::Scanner& s, decode::Field f, BinaryIdentity& out) {
  return decode::ReadObject(s, f, "daemon.BinaryIdentity", [&](std::string_view key) -> Status {
    decode::Field g{"BinaryIdentity", key};
    if (key == "version") return decode::ReadString(s, g, out.Version);
    if (key == "build") return decode::ReadString(s, g, out.Build);
    if (key == "artifact") return decode::ReadString(s, g, out.Artifact);
    return s.SkipValue();
  });
}

// Runs `op` under the record's lock; a failed release is reported after the
// operation's own failure.
Status UnderRecordLock(const fs::path& record, const std::function<Status()>& op) {
  // The lock is a separate file beside the record, so the record itself can be removed while the
  // lock is held. With a background context, the wait is bounded by kRecordLockWait and not by the
  // caller's deadline.
  HK_TRY_ASSIGN(auto lock,
                flock::Acquire(Context::Background(), record.string() + ".lock", kRecordLockWait));
  Status result = op();
  Status released = lock.Release();
  if (released) return result;
  if (result) return released;
  return Fail(result.error().message() +
              "; 释放 restart-required 锁失败: " + released.error().message());
}

}  // namespace

BinaryIdentity NormalizeIdentity(const BinaryIdentity& id) {
  return {std::string(TrimSpace(id.Version)), std::string(TrimSpace(id.Build)),
          std::string(TrimSpace(id.Artifact))};
}

// Returns 1 for the same version text, 2 when a is newer, 3 when a is older and 0 when the two
// cannot be ordered. Build and artifact play no part. For example, 1.5.0 against 1.4.0 gives 2,
// and the reverse gives 3.
int CompareBinaryIdentity(const BinaryIdentity& a, const BinaryIdentity& b) {
  std::string_view va = TrimSpace(a.Version), vb = TrimSpace(b.Version);
  // Tested before parsing, so two equal texts that are not semantic versions still match.
  if (va == vb) return 1;
  if (!semver::ParseVersion(va) || !semver::ParseVersion(vb)) return 0;
  // Texts that differ but rank equal also give 3, so they never count as an upgrade.
  return semver::CompareVersions(va, vb) <= 0 ? 3 : 2;
}

// For messages: version 1.2.0 with build 77 and artifact abc reads 1.2.0+build.77#abc.
std::string IdentityText(const BinaryIdentity& id) {
  std::string out = id.Version;
  if (!id.Build.empty()) out += "+build." + id.Build;
  if (!id.Artifact.empty()) out += "#" + id.Artifact;
  return out;
}

nlohmann::ordered_json IdentityToJSON(const BinaryIdentity& id) {
  nlohmann::ordered_json j;
  j["version"] = id.Version;
  if (!id.Build.empty()) j["build"] = id.Build;
  if (!id.Artifact.empty()) j["artifact"] = id.Artifact;
  return j;
}

nlohmann::ordered_json RecordToJSON(const RestartRequired& r) {
  nlohmann::ordered_json j;
  j["serviceLevel"] = r.ServiceLevel;
  j["expected"] = IdentityToJSON(r.Expected);
  j["previous"] = IdentityToJSON(r.Previous);
  j["targetPath"] = r.TargetPath;
  j["reason"] = r.Reason;
  j["updatedAt"] = r.UpdatedAt;
  return j;
}

Result<RestartRequired> ParseRecord(std::string_view text) {
  return decode::ParseWhole<RestartRequired>(text, [](decode::Scanner& s, RestartRequired& out) {
    return decode::ReadObject(s, {}, "daemon.RestartRequired", [&](std::string_view key) -> Status {
      decode::Field f{"RestartRequired", key};
      if (key == "serviceLevel") return decode::ReadString(s, f, out.ServiceLevel);
      if (key == "expected") return ReadIdentity(s, f, out.Expected);
      if (key == "previous") return ReadIdentity(s, f, out.Previous);
      if (key == "targetPath") return decode::ReadString(s, f, out.TargetPath);
      if (key == "reason") return decode::ReadString(s, f, out.Reason);
      if (key == "updatedAt") return decode::ReadInt64(s, f, out.UpdatedAt);
      // Unknown keys are skipped, so a record with additional fields still parses.
      return s.SkipValue();
    });
  });
}

Result<std::optional<RestartRequired>> RecordStore::Read() const {
  // A missing file is a normal empty result, while an unreadable or malformed one is an error. No
  // lock is taken here, which lets Save and ClearIfSatisfied call this while holding it.
  HK_TRY_ASSIGN(auto text, fsx::ReadFileIfExists(Path()));
  if (!text) return std::optional<RestartRequired>();
  auto record = ParseRecord(*text);
  if (!record) return Wrap(Sprintf("parse %s", Path().c_str()), record.error());
  return std::optional<RestartRequired>(std::move(*record));
}

Status RecordStore::Save(const RestartRequired& r) const {
  return UnderRecordLock(Path(), [&]() -> Status {
    HK_TRY_ASSIGN(auto stored, Read());
    if (stored) {
      int cmp = CompareBinaryIdentity(r.Expected, stored->Expected);
      // An older or unorderable request leaves the file alone and still succeeds: with 1.5.0
      // stored, 1.4.0 is ignored. The same version is written again, which refreshes its reason
      // and time.
      if (cmp == 0 || cmp == 3) return {};
    }
    return fsx::AtomicWriteJSON(Path(), RecordToJSON(r));
  });
}

Status RecordStore::ClearIfSatisfied(const BinaryIdentity& running) const {
  return UnderRecordLock(Path(), [&]() -> Status {
    HK_TRY_ASSIGN(auto stored, Read());
    if (!stored) return {};
    // The stored version comes first here, so 3 means that the running daemon is newer. A stored
    // 1.5.0 is cleared by 1.5.0 or 1.6.0 and kept for 1.4.0.
    int cmp = CompareBinaryIdentity(stored->Expected, running);
    if (cmp != 1 && cmp != 3) return {};
    std::error_code ec;
    fs::remove(Path(), ec);
    // A record that is already gone is the wanted outcome, not a failure.
    if (ec && ec != std::errc::no_such_file_or_directory)
      return Fail(Sprintf("remove %s: %s", Path().c_str(), ec.message().c_str()));
    return {};
  });
}

}  // namespace hivekit::daemon::versionsync
