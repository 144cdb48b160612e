// The registry server's state: users and their login sessions, worker tokens,
// devices with their credentials and subscriptions, groups, published resources
// and the event log. Stored in SQLite (<data>/state.db), each change in one
// transaction that commits before the change is seen or acknowledged, and read
// from memory. Tokens are stored as SHA-256 digests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "httpx/codes.hpp"
#include "registry-server/database.hpp"
#include "registry-server/server.hpp"

namespace hivekit::registryserver {

// Business codes of the reply envelope, as the client knows them.
using httpx::kCodeBadRequest;
using httpx::kCodeConflict;
using httpx::kCodeDeviceAuthExpired;
using httpx::kCodeDeviceCredInvalid;
using httpx::kCodeDeviceUserForbidden;
using httpx::kCodeForbidden;
using httpx::kCodeInternal;
using httpx::kCodeLoginPending;
using httpx::kCodeNotFound;
using httpx::kCodeReplayExpired;
using httpx::kCodeUnauthorized;

// The payload of an Error that becomes an error reply: the HTTP status to use
// when the reply cannot carry a business code in a 200 envelope, and the code.
struct Refusal {
  int HttpStatus = 400;
  int Code = kCodeBadRequest;
};
inline Error Refuse(int http_status, int code, std::string message) {
  return Error(std::move(message), Refusal{http_status, code});
}

struct User {
  std::string Name, UserId, LarkUserId, Permissions, Avatar;
  bool TenantManager = false;
  bool SkillAccess = true;
};

struct Device {
  std::string DeviceId, User, DeviceName, Platform, AgentVersion, LanIp;
  std::string RefreshDigest;
  int64_t RefreshExpiresAt = 0;
  // Access-token digests with their expiry, newest last. The one before the
  // newest stays valid until it expires, so requests in flight during a
  // refresh are not refused.
  std::vector<std::pair<std::string, int64_t>> Access;
  bool SubscriptionEnabled = true;
  int64_t Revision = 1;
  std::vector<std::string> Groups;  // group ids, in subscription order
  int64_t LastSeen = 0;
};

struct Group {
  std::string Id, Name;
  std::vector<SeedGroupSkill> Skills;
};

struct VersionRecord {
  std::string Version, Integrity, PublishedBy, PublishedByName, ObjectKey;
  int64_t PublishedAt = 0;
  int64_t Size = 0;
  std::vector<std::string> ReleaseNotes;
};

struct Resource {
  std::string Name, Description, Type, Category, AuthorName, OriginUrl, Owner;
  std::string Source = "CLI";
  std::vector<std::string> Tags;
  int64_t DownloadCount = 0;
  int64_t UpdatedAt = 0;
  std::vector<VersionRecord> Versions;  // highest version first

  // The highest version, or null when there is none.
  const VersionRecord* Latest() const;
  // The version of that name, or null.
  const VersionRecord* Find(std::string_view version) const;
};

struct Event {
  int64_t Id = 0;
  std::string Type;
  nlohmann::json Skill = nlohmann::json::object();
  int64_t PublishedAt = 0;

  // The SkillEventVo form: {"eventId", "type", "skill", "publishedAt"}.
  nlohmann::json ToJson() const;
};

// A device whose desired configuration changed, with its new revision.
struct RevisionChange {
  std::string DeviceId;
  int64_t Revision = 0;
};

struct PublishRequest {
  std::string Name, Version, Type, Description, Category, AuthorName, OriginUrl;
  std::vector<std::string> Tags, ReleaseNotes;
  std::string Integrity;
  int64_t Size = 0;
  std::string Extension;  // "zip" or "tgz"
};

class Store {
 public:
  Store(std::filesystem::path data_dir, std::chrono::seconds access_ttl,
        std::chrono::seconds session_ttl);

  // Opens <data>/state.db, creating it on first start from the state.json an
  // earlier server wrote there, if any (which is left as it was).
  Status Open();
  // Adds or updates the seeded records; returns the devices whose desired
  // configuration changed.
  Result<std::vector<RevisionChange>> ApplySeed(const Seed& seed);

  // ---- users and workers ----
  std::optional<User> UserBySession(std::string_view token) const;
  std::optional<User> FindUser(std::string_view name) const;
  // A new login token for the user: the login record the login poll returns.
  Result<nlohmann::json> IssueLogin(std::string_view user_name);
  Status RevokeSession(std::string_view token);
  bool WorkerValid(std::string_view token) const;

  // ---- devices ----
  // Registers a new device; its refresh token (see AddDevice in server.hpp).
  Result<std::string> AddDevice(const NewDevice& device);
  std::optional<Device> DeviceByAccess(std::string_view token) const;
  // Rotates the refresh token and issues an access token (DeviceCredentialsVo).
  Result<nlohmann::json> RefreshDevice(std::string_view refresh_token);
  // Records the beat; the heartbeat reply (HeartbeatVo).
  Result<nlohmann::json> Heartbeat(std::string_view device_id, std::string_view lan_ip);
  nlohmann::json AgentMe(std::string_view device_id) const;
  nlohmann::json Configuration(std::string_view device_id) const;
  // Subscribes or unsubscribes a group (DeviceSubscribeVo); `change` is set when
  // the device's desired configuration changed.
  Result<nlohmann::json> SetSubscription(std::string_view device_id, std::string_view group_name,
                                         bool subscribe, std::optional<RevisionChange>* change);
  int64_t DeviceRevision(std::string_view device_id) const;

  // ---- resources ----
  std::vector<Resource> Resources() const;
  std::optional<Resource> FindResource(std::string_view name) const;
  // Records a new version for `publisher`. `commit_object` moves the staged
  // archive to the given final key; it runs under the store's lock after the
  // ownership and duplicate checks. Returns the version and the event to send.
  Result<std::pair<VersionRecord, Event>> Publish(
      const PublishRequest& request, const User& publisher,
      const std::function<Status(const std::string& final_key)>& commit_object);
  Status CountDownload(std::string_view name);

  // ---- events ----
  Result<Event> RecordEvent(std::string type, nlohmann::json skill, int64_t published_at);
  // Up to `limit` events after the cursor (empty: from the oldest kept). Fails
  // with 10600 when the cursor is not a known position of the log.
  Result<std::vector<Event>> EventsAfter(std::string_view after, size_t limit) const;

 private:
  // The seed's changes in memory; the devices changed and their new revisions.
  Status ApplySeedLocked(const Seed& seed, std::set<std::string>* touched_devices,
                         std::vector<RevisionChange>* changes);
  // Reads a state.json document into memory.
  Status ImportLocked(const std::filesystem::path& file);
  Status ReadDatabaseLocked();
  // Reads the database again when another process has changed it (an
  // administrator's command); true when it did.
  Result<bool> ReloadIfChangedLocked();
  Device* DeviceByRefreshLocked(std::string_view digest);
  // Writes everything in memory (after an import).
  Status WriteAllLocked();
  // Write one record, inside a transaction.
  Status PutUser(const User& u);
  Status PutSession(const std::string& digest, const std::string& user, int64_t expires_at);
  Status PutGroup(const Group& g, size_t position);
  Status PutDevice(const Device& d);
  Status PutResource(const Resource& r);
  Status PutVersion(const std::string& resource, const VersionRecord& v);
  // Records the event and forgets the oldest beyond the kept number.
  Status PutEvent(const Event& e);
  void AppendEventLocked(Event e);
  nlohmann::json DesiredLocked(const Device& device) const;
  Device* DeviceLocked(std::string_view device_id);
  const Group* GroupByNameLocked(std::string_view name) const;
  const Group* GroupByIdLocked(std::string_view id) const;

  std::filesystem::path data_dir_;
  int64_t access_ttl_ms_;
  int64_t session_ttl_ms_;

  mutable std::mutex mu_;  // the memory and the database, together
  std::unique_ptr<Database> db_;
  int64_t data_version_ = 0;  // the database's, when memory was last read from it
  std::map<std::string, User, std::less<>> users_;  // by name
  // token digest -> (user name, expiry ms; 0 = never)
  std::map<std::string, std::pair<std::string, int64_t>, std::less<>> sessions_;
  std::map<std::string, std::string, std::less<>> workers_;  // token digest -> name
  std::map<std::string, Device, std::less<>> devices_;       // by id
  std::vector<Group> groups_;
  std::map<std::string, Resource, std::less<>> resources_;  // by name
  std::vector<Event> events_;
  int64_t next_event_id_ = 1;
};

}  // namespace hivekit::registryserver
