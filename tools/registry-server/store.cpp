/*
 * Holds the registry's users, sessions, workers, groups, devices, resources and events in memory
 * and mirrors them to one JSON state file. Load fills the maps, ApplySeed merges configured
 * entries over them, and the other methods answer requests under mu_. Methods that change state
 * finish by calling SaveLocked, which rewrites the whole document; the helpers ending in Locked
 * expect the caller to hold mu_ already. Tokens are kept as digests and looked up by hashing what
 * the client presents. A device's Revision rises when its subscriptions or their skills change,
 * and callers get the new number so they can pass it on.
 */
#include "registry-server/store.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "fsx/fsx.hpp"
#include "registry-server/util.hpp"

namespace hivekit::registryserver {
namespace {

using json = nlohmann::json;

// 30 days is 2,592,000,000 ms, more than a 32-bit int can hold, so the product starts from a long
// long.
constexpr int64_t kRefreshTTLMillis = 30LL * 24 * 60 * 60 * 1000;
// AgentMe calls a device online while its last heartbeat is less than 90 seconds old.
constexpr int64_t kOnlineWindowMillis = 90 * 1000;
// Publish and RecordEvent drop the oldest event beyond this many, which also sets how far back
// EventsAfter can replay.
constexpr size_t kEventsKept = 1000;

// Sessions, workers and device credentials are stored in this form, so the state file holds no
// token that could be presented as it stands.
std::string Digest(std::string_view token) { return Sha256Hex(token); }

// An expiry of 0 means the entry does not expire. Otherwise it must lie strictly after now; an
// expiry equal to now is already dead.
bool Live(int64_t expires_at, int64_t now) { return expires_at == 0 || expires_at > now; }

// Serves both SaveLocked and SameSkills. A field added to the struct but not here would be lost on
// save, and a change to it would not raise any device revision.
json SkillToJson(const SeedGroupSkill& s) {
  return {{"name", s.Name},
          {"versionPolicy", s.VersionPolicy},
          {"autoInstall", s.AutoInstall},
          {"autoUpdate", s.AutoUpdate},
          {"autoRemove", s.AutoRemove}};
}

// Missing switches load as true and a missing policy as "latest", so a short entry means fully
// automatic handling.
SeedGroupSkill SkillFromJson(const json& j) {
  SeedGroupSkill s;
  s.Name = j.value("name", "");
  s.VersionPolicy = j.value("versionPolicy", "latest");
  s.AutoInstall = j.value("autoInstall", true);
  s.AutoUpdate = j.value("autoUpdate", true);
  s.AutoRemove = j.value("autoRemove", true);
  return s;
}

// Compares by position, so the same skills in another order count as a change. Order matters
// because DesiredLocked lists skills in the order it meets them.
bool SameSkills(const std::vector<SeedGroupSkill>& a, const std::vector<SeedGroupSkill>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (SkillToJson(a[i]) != SkillToJson(b[i])) return false;
  }
  return true;
}

}  // namespace

// Relies on Versions being sorted newest first, which Publish keeps up when it inserts. The
// pointer goes into the vector and is invalid once Versions changes.
const VersionRecord* Resource::Latest() const {
  return Versions.empty() ? nullptr : &Versions.front();
}

const VersionRecord* Resource::Find(std::string_view version) const {
  for (const auto& v : Versions) {
    if (v.Version == version) return &v;
  }
  return nullptr;
}

// The id goes out as a decimal string, the form EventsAfter takes back as its cursor. SaveLocked
// writes it as a number instead, since Load reads an int64.
json Event::ToJson() const {
  return {{"eventId", std::to_string(Id)},
          {"type", Type},
          {"skill", Skill},
          {"publishedAt", PublishedAt}};
}

// Lifetimes are converted to milliseconds to match NowMillis. A session lifetime of zero or less
// makes IssueLogin create sessions without an expiry.
Store::Store(std::filesystem::path state_file, std::chrono::seconds access_ttl,
             std::chrono::seconds session_ttl)
    : state_file_(std::move(state_file)),
      access_ttl_ms_(access_ttl.count() * 1000),
      session_ttl_ms_(session_ttl.count() * 1000) {}

// ---- persistence ----

Status Store::Load() {
  std::lock_guard lock(mu_);
  std::error_code ec;
  // No state file means a first start: the store stays empty and Load succeeds.
  if (!std::filesystem::exists(state_file_, ec)) return {};
  std::ifstream in(state_file_, std::ios::binary);
  if (!in) return Fail("read " + state_file_.string());
  std::stringstream text;
  text << in.rdbuf();
  try {
    json doc = json::parse(text.str());
    // Throughout this block, at() marks a field a record cannot do without and throws if it is
    // missing, which fails the whole load. value() supplies a default instead. Groups and events
    // are appended to what is already there, so Load belongs on an empty store.
    for (const auto& u : doc.value("users", json::array())) {
      User user{u.at("name").get<std::string>(), u.value("userId", ""),
                u.value("larkUserId", ""),       u.value("permissions", ""),
                u.value("avatar", ""),           u.value("tenantManager", false),
                u.value("skillAccess", true)};
      users_[user.Name] = user;
    }
    for (const auto& s : doc.value("sessions", json::array())) {
      sessions_[s.at("digest").get<std::string>()] = {s.value("user", ""),
                                                      s.value("expiresAt", int64_t{0})};
    }
    for (const auto& w : doc.value("workers", json::array())) {
      workers_[w.at("digest").get<std::string>()] = w.value("name", "");
    }
    for (const auto& g : doc.value("groups", json::array())) {
      Group group{g.at("id").get<std::string>(), g.at("name").get<std::string>(), {}};
      for (const auto& s : g.value("skills", json::array()))
        group.Skills.push_back(SkillFromJson(s));
      groups_.push_back(std::move(group));
    }
    for (const auto& d : doc.value("devices", json::array())) {
      Device dev;
      dev.DeviceId = d.at("deviceId").get<std::string>();
      dev.User = d.value("user", "");
      dev.DeviceName = d.value("deviceName", "");
      dev.Platform = d.value("platform", "");
      dev.AgentVersion = d.value("agentVersion", "");
      dev.LanIp = d.value("lanIp", "");
      dev.RefreshDigest = d.value("refreshDigest", "");
      dev.RefreshExpiresAt = d.value("refreshExpiresAt", int64_t{0});
      // The saved order is kept, oldest token first, because RefreshDevice drops tokens from the
      // front.
      for (const auto& a : d.value("access", json::array())) {
        dev.Access.emplace_back(a.value("digest", ""), a.value("expiresAt", int64_t{0}));
      }
      dev.SubscriptionEnabled = d.value("subscriptionEnabled", true);
      dev.Revision = d.value("revision", int64_t{1});
      dev.Groups = d.value("groups", std::vector<std::string>{});
      dev.LastSeen = d.value("lastSeen", int64_t{0});
      devices_[dev.DeviceId] = std::move(dev);
    }
    for (const auto& r : doc.value("resources", json::array())) {
      Resource res;
      res.Name = r.at("name").get<std::string>();
      res.Description = r.value("description", "");
      res.Type = r.value("type", "SKILL");
      res.Category = r.value("category", "");
      res.AuthorName = r.value("authorName", "");
      res.OriginUrl = r.value("originUrl", "");
      res.Owner = r.value("owner", "");
      res.Source = r.value("source", "CLI");
      res.Tags = r.value("tags", std::vector<std::string>{});
      res.DownloadCount = r.value("downloadCount", int64_t{0});
      res.UpdatedAt = r.value("updatedAt", int64_t{0});
      // Versions are taken in file order and not sorted again, so the file must list them newest
      // first for Latest to be right.
      for (const auto& v : r.value("versions", json::array())) {
        VersionRecord ver;
        ver.Version = v.at("version").get<std::string>();
        ver.Integrity = v.value("integrity", "");
        ver.PublishedBy = v.value("publishedBy", "");
        ver.PublishedByName = v.value("publishedByName", "");
        ver.ObjectKey = v.value("objectKey", "");
        ver.PublishedAt = v.value("publishedAt", int64_t{0});
        ver.Size = v.value("size", int64_t{0});
        ver.ReleaseNotes = v.value("releaseNotes", std::vector<std::string>{});
        res.Versions.push_back(std::move(ver));
      }
      resources_[res.Name] = std::move(res);
    }
    for (const auto& e : doc.value("events", json::array())) {
      events_.push_back(Event{e.at("id").get<int64_t>(), e.value("type", ""),
                              e.value("skill", json::object()),
                              e.value("publishedAt", int64_t{0})});
    }
    // The counter is stored on its own, so ids go on from where they stopped and a cursor held by
    // a device keeps its meaning after a restart.
    next_event_id_ = doc.value("nextEventId", int64_t{1});
  } catch (const json::exception& e) {
    return Fail("parse " + state_file_.string() + ": " + e.what());
  }
  return {};
}

// The caller must hold mu_, so that the document is one consistent snapshot. The key names must
// match those in Load: for an optional field, a mismatch raises no error and the value comes back
// as its default.
Status Store::SaveLocked() const {
  json doc = json::object();
  json users = json::array();
  for (const auto& [name, u] : users_) {
    users.push_back({{"name", u.Name},
                     {"userId", u.UserId},
                     {"larkUserId", u.LarkUserId},
                     {"permissions", u.Permissions},
                     {"avatar", u.Avatar},
                     {"tenantManager", u.TenantManager},
                     {"skillAccess", u.SkillAccess}});
  }
  doc["users"] = std::move(users);
  json sessions = json::array();
  for (const auto& [digest, s] : sessions_) {
    // In a session's pair, first is the user name and second the expiry in milliseconds.
    sessions.push_back({{"digest", digest}, {"user", s.first}, {"expiresAt", s.second}});
  }
  doc["sessions"] = std::move(sessions);
  json workers = json::array();
  for (const auto& [digest, name] : workers_)
    workers.push_back({{"digest", digest}, {"name", name}});
  doc["workers"] = std::move(workers);
  json groups = json::array();
  for (const auto& g : groups_) {
    json skills = json::array();
    for (const auto& s : g.Skills) skills.push_back(SkillToJson(s));
    groups.push_back({{"id", g.Id}, {"name", g.Name}, {"skills", std::move(skills)}});
  }
  doc["groups"] = std::move(groups);
  json devices = json::array();
  for (const auto& [id, d] : devices_) {
    json access = json::array();
    for (const auto& [digest, exp] : d.Access)
      access.push_back({{"digest", digest}, {"expiresAt", exp}});
    devices.push_back({{"deviceId", d.DeviceId},
                       {"user", d.User},
                       {"deviceName", d.DeviceName},
                       {"platform", d.Platform},
                       {"agentVersion", d.AgentVersion},
                       {"lanIp", d.LanIp},
                       {"refreshDigest", d.RefreshDigest},
                       {"refreshExpiresAt", d.RefreshExpiresAt},
                       {"access", std::move(access)},
                       {"subscriptionEnabled", d.SubscriptionEnabled},
                       {"revision", d.Revision},
                       {"groups", d.Groups},
                       {"lastSeen", d.LastSeen}});
  }
  doc["devices"] = std::move(devices);
  json resources = json::array();
  for (const auto& [name, r] : resources_) {
    json versions = json::array();
    for (const auto& v : r.Versions) {
      versions.push_back({{"version", v.Version},
                          {"integrity", v.Integrity},
                          {"publishedBy", v.PublishedBy},
                          {"publishedByName", v.PublishedByName},
                          {"objectKey", v.ObjectKey},
                          {"publishedAt", v.PublishedAt},
                          {"size", v.Size},
                          {"releaseNotes", v.ReleaseNotes}});
    }
    resources.push_back({{"name", r.Name},
                         {"description", r.Description},
                         {"type", r.Type},
                         {"category", r.Category},
                         {"authorName", r.AuthorName},
                         {"originUrl", r.OriginUrl},
                         {"owner", r.Owner},
                         {"source", r.Source},
                         {"tags", r.Tags},
                         {"downloadCount", r.DownloadCount},
                         {"updatedAt", r.UpdatedAt},
                         {"versions", std::move(versions)}});
  }
  doc["resources"] = std::move(resources);
  json events = json::array();
  for (const auto& e : events_) {
    events.push_back(
        {{"id", e.Id}, {"type", e.Type}, {"skill", e.Skill}, {"publishedAt", e.PublishedAt}});
  }
  doc["events"] = std::move(events);
  doc["nextEventId"] = next_event_id_;
  if (auto st = fsx::AtomicWriteJSON(state_file_, doc); !st) {
    return Wrap("write " + state_file_.string(), st.error());
  }
  return {};
}

// ---- seeding ----

Result<std::vector<RevisionChange>> Store::ApplySeed(const Seed& seed) {
  // Merges the seed into the current state: listed entries are added or updated, and those the
  // seed leaves out stay. Groups come before devices because devices name their groups and need
  // the ids. The result has one entry for each existing device whose revision rose.
  std::lock_guard lock(mu_);
  std::vector<RevisionChange> changes;
  // A device can be raised twice in one run, by a group's new skills and by its own new settings.
  // Going from revision 4 to 5 to 6 leaves a single entry with 6.
  auto note_change = [&changes](const Device& d) {
    for (auto& c : changes) {
      if (c.DeviceId == d.DeviceId) {
        c.Revision = d.Revision;
        return;
      }
    }
    changes.push_back({d.DeviceId, d.Revision});
  };

  for (const auto& u : seed.Users) {
    if (u.Name.empty()) return Fail("seed: a user without a name");
    User& user = users_[u.Name];
    user.Name = u.Name;
    // Both ids follow from the name when the seed gives no UserId, so they stay the same on each
    // run: "dev" becomes "u-dev", and LarkUserId is "ou_" plus the first 24 characters of the
    // name's hash.
    user.UserId = u.UserId.empty() ? "u-" + u.Name : u.UserId;
    user.LarkUserId = "ou_" + Sha256Hex(u.Name).substr(0, 24);
    user.TenantManager = u.TenantManager;
    user.SkillAccess = u.SkillAccess;
    user.Permissions = u.SkillAccess ? "skill_access" : "";
    // A seeded session has expiry 0 and so does not run out. Seeding the same token again
    // overwrites the same entry.
    if (!u.Token.empty()) sessions_[Digest(u.Token)] = {u.Name, 0};
  }
  for (const auto& w : seed.Workers) {
    if (w.Token.empty()) return Fail("seed: a worker without a token");
    workers_[Digest(w.Token)] = w.Name.empty() ? "worker" : w.Name;
  }
  for (const auto& g : seed.Groups) {
    if (g.Name.empty()) return Fail("seed: a group without a name");
    // Groups are matched by name. An existing group keeps its id even if the seed gives another,
    // because devices store group ids.
    auto it = std::find_if(groups_.begin(), groups_.end(),
                           [&](const Group& x) { return x.Name == g.Name; });
    if (it == groups_.end()) {
      // No revision is raised for a new group; a device that joins it is handled in the device
      // loop below.
      groups_.push_back(Group{g.Id.empty() ? "grp-" + g.Name : g.Id, g.Name, g.Skills});
      continue;
    }
    // An unchanged seed must leave revisions alone, or each run would announce changes that did
    // not happen.
    if (SameSkills(it->Skills, g.Skills)) continue;
    it->Skills = g.Skills;
    for (auto& [id, d] : devices_) {
      if (std::find(d.Groups.begin(), d.Groups.end(), it->Id) != d.Groups.end()) {
        ++d.Revision;
        note_change(d);
      }
    }
  }
  for (const auto& sd : seed.Devices) {
    if (sd.DeviceId.empty()) return Fail("seed: a device without a deviceId");
    // Names are resolved before devices_ is touched, so an unknown group name does not leave a
    // blank device behind.
    std::vector<std::string> group_ids;
    for (const auto& name : sd.Groups) {
      const Group* g = GroupByNameLocked(name);
      if (g == nullptr) return Fail("seed: device " + sd.DeviceId + " names unknown group " + name);
      group_ids.push_back(g->Id);
    }
    // Must be asked before the next line, because operator[] inserts a missing device.
    bool existed = devices_.contains(sd.DeviceId);
    Device& d = devices_[sd.DeviceId];
    d.DeviceId = sd.DeviceId;
    // An empty seed field keeps the stored value instead of clearing it.
    if (!sd.User.empty()) d.User = sd.User;
    if (!sd.DeviceName.empty()) d.DeviceName = sd.DeviceName;
    if (!sd.Platform.empty()) d.Platform = sd.Platform;
    // A seeded refresh token replaces the stored digest, including one that RefreshDevice has
    // issued since, and starts a new 30-day term.
    if (!sd.RefreshToken.empty()) {
      d.RefreshDigest = Digest(sd.RefreshToken);
      d.RefreshExpiresAt = NowMillis() + kRefreshTTLMillis;
    }
    // The seed's group list replaces the stored one, including subscriptions made through
    // SetSubscription. The comparison is by order too, so reordering the groups raises the
    // revision.
    bool changed = d.SubscriptionEnabled != sd.SubscriptionEnabled || d.Groups != group_ids;
    d.SubscriptionEnabled = sd.SubscriptionEnabled;
    d.Groups = group_ids;
    // A device that has just been created is not reported, as it has no earlier revision to differ
    // from.
    if (existed && changed) {
      ++d.Revision;
      note_change(d);
    }
  }
  HK_TRY(SaveLocked());
  return changes;
}

// ---- users and workers ----

std::optional<User> Store::UserBySession(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(Digest(token));
  // Expired sessions are refused here even though they stay in the map until the next IssueLogin
  // clears them out.
  if (it == sessions_.end() || !Live(it->second.second, NowMillis())) return std::nullopt;
  auto user = users_.find(it->second.first);
  // A session can outlive its user record; it then counts as no login.
  if (user == users_.end()) return std::nullopt;
  return user->second;
}

std::optional<User> Store::FindUser(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(name);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

Result<json> Store::IssueLogin(std::string_view user_name) {
  std::lock_guard lock(mu_);
  auto it = users_.find(user_name);
  if (it == users_.end()) {
    return std::unexpected(Refuse(404, kCodeNotFound, "用户不存在: " + std::string(user_name)));
  }
  int64_t now = NowMillis();
  // Clearing expired sessions at each login keeps the map and the state file from growing with
  // dead entries.
  std::erase_if(sessions_, [now](const auto& kv) { return !Live(kv.second.second, now); });
  // The plain token exists just in this reply; the store keeps its digest, so a lost token cannot
  // be looked up again.
  std::string token = RandomHex(32);
  // Without a session lifetime this is 0, which Live reads as no expiry. The client sees the same
  // 0 in tokenExpireTimestamp.
  int64_t expires = session_ttl_ms_ > 0 ? now + session_ttl_ms_ : 0;
  sessions_[Digest(token)] = {it->second.Name, expires};
  HK_TRY(SaveLocked());
  const User& u = it->second;
  return json{{"token", token},
              {"tokenExpireTimestamp", expires},
              {"username", u.Name},
              {"userId", u.UserId},
              {"permissions", u.Permissions},
              {"larkUserId", u.LarkUserId},
              {"tenantManager", u.TenantManager},
              {"avatar", u.Avatar}};
}

Status Store::RevokeSession(std::string_view token) {
  if (token.empty()) return {};
  std::lock_guard lock(mu_);
  // Logging out twice, or with an unknown token, succeeds and skips the write.
  if (sessions_.erase(Digest(token)) == 0) return {};
  return SaveLocked();
}

// Worker tokens carry no expiry: one is valid as long as its digest is in workers_.
bool Store::WorkerValid(std::string_view token) const {
  if (token.empty()) return false;
  std::lock_guard lock(mu_);
  return workers_.contains(Digest(token));
}

// ---- devices ----

Device* Store::DeviceLocked(std::string_view device_id) {
  auto it = devices_.find(device_id);
  return it == devices_.end() ? nullptr : &it->second;
}

// The pointer goes into groups_ and dangles once a group is appended, so don't keep it past the
// lock.
const Group* Store::GroupByNameLocked(std::string_view name) const {
  for (const auto& g : groups_) {
    if (g.Name == name) return &g;
  }
  return nullptr;
}

const Group* Store::GroupByIdLocked(std::string_view id) const {
  for (const auto& g : groups_) {
    if (g.Id == id) return &g;
  }
  return nullptr;
}

// Hashes the token before taking the lock, then scans the access tokens of the devices in turn.
// The device comes back as a copy, which the caller may read after the lock is gone.
std::optional<Device> Store::DeviceByAccess(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  std::string digest = Digest(token);
  int64_t now = NowMillis();
  std::lock_guard lock(mu_);
  for (const auto& [id, d] : devices_) {
    for (const auto& [candidate, expires] : d.Access) {
      if (ConstantTimeEquals(candidate, digest) && Live(expires, now)) return d;
    }
  }
  return std::nullopt;
}

// Swaps a refresh token for a new pair. Replacing RefreshDigest ends the presented token at once,
// so the client must store the new one from the reply before it refreshes again.
Result<json> Store::RefreshDevice(std::string_view refresh_token) {
  if (refresh_token.empty()) {
    return std::unexpected(Refuse(403, kCodeDeviceAuthExpired, "refresh token 缺失"));
  }
  std::string digest = Digest(refresh_token);
  int64_t now = NowMillis();
  std::lock_guard lock(mu_);
  Device* device = nullptr;
  for (auto& [id, d] : devices_) {
    // Devices without a refresh token have an empty digest and are passed over. The loop does not
    // stop at a match.
    if (!d.RefreshDigest.empty() && ConstantTimeEquals(d.RefreshDigest, digest)) device = &d;
  }
  // Unknown and expired tokens get the same answer.
  if (device == nullptr || !Live(device->RefreshExpiresAt, now)) {
    return std::unexpected(Refuse(403, kCodeDeviceAuthExpired, "设备凭证已过期或无效"));
  }
  std::string access = RandomHex(32);
  std::string refresh = RandomHex(32);
  int64_t access_exp = now + access_ttl_ms_;
  // The newest two access tokens stay, so requests still using the previous one work until it
  // expires. New ones go to the back and old ones leave from the front: A, B plus C becomes B, C.
  device->Access.emplace_back(Digest(access), access_exp);
  while (device->Access.size() > 2) device->Access.erase(device->Access.begin());
  device->RefreshDigest = Digest(refresh);
  device->RefreshExpiresAt = now + kRefreshTTLMillis;
  HK_TRY(SaveLocked());
  return json{{"deviceId", device->DeviceId},
              {"accessToken", access},
              {"accessTokenExpireAt", access_exp},
              {"refreshToken", refresh},
              {"refreshTokenExpireAt", device->RefreshExpiresAt}};
}

// Records that the device is alive and returns its current revision, which lets the device notice
// that its configuration has changed. LastSeen feeds the online status in AgentMe.
Result<json> Store::Heartbeat(std::string_view device_id, std::string_view lan_ip) {
  std::lock_guard lock(mu_);
  Device* d = DeviceLocked(device_id);
  if (d == nullptr) return std::unexpected(Refuse(404, kCodeNotFound, "设备不存在"));
  d->LanIp = std::string(lan_ip);
  d->LastSeen = NowMillis();
  HK_TRY(SaveLocked());
  return json{{"deviceRevision", d->Revision}, {"serverTime", d->LastSeen}};
}

json Store::AgentMe(std::string_view device_id) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(device_id);
  // An unknown device gives a JSON null, not an error, so callers must test for it.
  if (it == devices_.end()) return nullptr;
  const Device& d = it->second;
  std::string user_id;
  if (auto u = users_.find(d.User); u != users_.end()) user_id = u->second.UserId;
  // A LastSeen of 0 means no heartbeat yet and counts as offline. A heartbeat 89,999 ms old is
  // online, one 90,000 ms old is not.
  bool online = d.LastSeen != 0 && NowMillis() - d.LastSeen < kOnlineWindowMillis;
  return json{{"deviceId", d.DeviceId},
              {"userId", user_id},
              {"deviceName", d.DeviceName},
              {"lanIp", d.LanIp},
              {"platform", d.Platform},
              {"agentVersion", d.AgentVersion},
              {"status", online ? "online" : "offline"},
              {"subscriptionEnabled", d.SubscriptionEnabled},
              {"deviceRevision", d.Revision},
              {"subscribedGroups", d.Groups}};
}

// Merges the skills of the device's groups into one entry per skill name. If group A lists a skill
// as "latest" with autoInstall and group B lists it as "1.2.0" with autoUpdate, the entry has
// policy "latest", sources A and B, both switches on and the conflict flag set.
json Store::DesiredLocked(const Device& device) const {
  struct Merged {
    std::vector<std::pair<std::string, std::string>> policies;  // group name, policy
    bool install = false, update = false, remove = false;
  };
  // The map sorts by name, so this list preserves the order in which skills were first met.
  std::vector<std::string> order;
  std::map<std::string, Merged> merged;
  for (const auto& gid : device.Groups) {
    const Group* g = GroupByIdLocked(gid);
    // An id that matches no group adds nothing.
    if (g == nullptr) continue;
    for (const auto& s : g->Skills) {
      auto [it, fresh] = merged.try_emplace(s.Name);
      if (fresh) order.push_back(s.Name);
      it->second.policies.emplace_back(g->Name, s.VersionPolicy);
      // One group asking for an automatic action is enough to turn it on, whatever the others say.
      it->second.install = it->second.install || s.AutoInstall;
      it->second.update = it->second.update || s.AutoUpdate;
      it->second.remove = it->second.remove || s.AutoRemove;
    }
  }
  json skills = json::array();
  for (const auto& name : order) {
    // Names enter order together with their first policy, so the entry exists and front() is
    // valid.
    const Merged& m = merged[name];
    bool conflict = false;
    json sources = json::array();
    for (const auto& [group, policy] : m.policies) {
      sources.push_back(group);
      // Each policy is checked against the first group's, which is also the one reported as
      // versionPolicy. The order of the device's groups therefore decides who wins a conflict.
      conflict = conflict || policy != m.policies.front().second;
    }
    json conflicting = json::array();
    if (conflict) {
      for (const auto& [group, policy] : m.policies) {
        conflicting.push_back({{"groupName", group}, {"versionPolicy", policy}});
      }
    }
    skills.push_back({{"name", name},
                      {"versionPolicy", m.policies.front().second},
                      {"versionPolicyConflict", conflict},
                      {"conflictingPolicies", std::move(conflicting)},
                      {"sources", std::move(sources)},
                      {"autoInstall", m.install},
                      {"autoUpdate", m.update},
                      {"autoRemove", m.remove}});
  }
  return json{{"deviceRevision", device.Revision}, {"desiredSkills", std::move(skills)}};
}

// Returns a JSON null for an unknown device, as AgentMe does.
json Store::Configuration(std::string_view device_id) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return nullptr;
  return DesiredLocked(it->second);
}

Result<json> Store::SetSubscription(std::string_view device_id, std::string_view group_name,
                                    bool subscribe, std::optional<RevisionChange>* change) {
  std::lock_guard lock(mu_);
  Device* d = DeviceLocked(device_id);
  if (d == nullptr) return std::unexpected(Refuse(404, kCodeNotFound, "设备不存在"));
  const Group* g = GroupByNameLocked(group_name);
  if (g == nullptr) {
    return std::unexpected(Refuse(404, kCodeNotFound, "分组不存在: " + std::string(group_name)));
  }
  // The request names the group, but the device stores its id.
  auto it = std::find(d->Groups.begin(), d->Groups.end(), g->Id);
  bool changed = false;
  if (subscribe && it == d->Groups.end()) {
    d->Groups.push_back(g->Id);
    changed = true;
  } else if (!subscribe && it != d->Groups.end()) {
    d->Groups.erase(it);
    changed = true;
  }
  // Repeating a request leaves the revision and the file alone and does not touch *change. When
  // something did change, *change is set after the save succeeds, so a failed write announces
  // nothing; the pointer must not be null.
  if (changed) {
    ++d->Revision;
    HK_TRY(SaveLocked());
    *change = RevisionChange{d->DeviceId, d->Revision};
  }
  return json{{"groupId", g->Id}, {"name", g->Name}, {"subscribed", subscribe}};
}

int64_t Store::DeviceRevision(std::string_view device_id) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(device_id);
  // 0 stands for an unknown device.
  return it == devices_.end() ? 0 : it->second.Revision;
}

// ---- resources ----

std::vector<Resource> Store::Resources() const {
  // Copies all resources under the lock, so the caller can sort or filter the result freely.
  std::lock_guard lock(mu_);
  std::vector<Resource> out;
  out.reserve(resources_.size());
  for (const auto& [name, r] : resources_) out.push_back(r);
  return out;
}

std::optional<Resource> Store::FindResource(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = resources_.find(name);
  if (it == resources_.end()) return std::nullopt;
  return it->second;
}

Result<std::pair<VersionRecord, Event>> Store::Publish(
    const PublishRequest& request, const User& publisher,
    const std::function<Status(const std::string& final_key)>& commit_object) {
  // The lock is held from the checks to the save, so two requests for the same version cannot both
  // pass. commit_object runs inside it, and other threads calling the store wait until it returns.
  std::lock_guard lock(mu_);
  auto it = resources_.find(request.Name);
  if (it != resources_.end()) {
    const Resource& existing = it->second;
    // Existing resources accept versions from their owner or a tenant manager. A new name has no
    // owner to check.
    if (existing.Owner != publisher.Name && !publisher.TenantManager) {
      return std::unexpected(Refuse(403, kCodeForbidden,
                                    "无权发布 " + request.Name + ": 该资源属于 " + existing.Owner));
    }
    // Published versions are immutable: the same number again is a conflict, even from the owner.
    if (existing.Find(request.Version) != nullptr) {
      return std::unexpected(
          Refuse(409, kCodeConflict, "版本已存在: " + request.Name + "@" + request.Version));
    }
  }
  // For example, name "fmt", version "1.2.0" and extension "zip" give
  // "skill/packages/fmt/1.2.0.zip".
  std::string key =
      "skill/packages/" + request.Name + "/" + request.Version + "." + request.Extension;
  // The object is put in place before anything is recorded, so if this fails the store is
  // unchanged and no version points to a missing object.
  HK_TRY(commit_object(key));

  int64_t now = NowMillis();
  Resource& r = resources_[request.Name];
  // An empty name marks a record that operator[] has just created. Owner is set at this point
  // alone, so a tenant manager's later publish does not take the resource over.
  if (r.Name.empty()) {
    r.Name = request.Name;
    r.Owner = publisher.Name;
  }
  // These fields describe the resource as a whole and follow the most recent publish, even if its
  // version is lower than the latest one.
  r.Type = request.Type;
  r.Description = request.Description;
  r.Category = request.Category;
  r.AuthorName = request.AuthorName.empty() ? publisher.Name : request.AuthorName;
  r.OriginUrl = request.OriginUrl;
  r.Tags = request.Tags;
  r.UpdatedAt = now;
  VersionRecord v{request.Version, request.Integrity,   publisher.UserId, publisher.Name, key, now,
                  request.Size,    request.ReleaseNotes};
  // Finds the first older version and inserts before it, keeping the list newest first: publishing
  // 1.5.0 into 2.0.0, 1.0.0 gives 2.0.0, 1.5.0, 1.0.0.
  auto pos = std::find_if(r.Versions.begin(), r.Versions.end(), [&](const VersionRecord& x) {
    return CompareVersions(x.Version, v.Version) < 0;
  });
  r.Versions.insert(pos, v);

  Event event{next_event_id_++, "skill.version_published",
              json{{"name", request.Name},
                   {"version", v.Version},
                   {"integrity", v.Integrity},
                   {"type", r.Type}},
              now};
  events_.push_back(event);
  // One event is added at a time, so removing one is enough to restore the limit.
  if (events_.size() > kEventsKept) events_.erase(events_.begin());
  HK_TRY(SaveLocked());
  return std::make_pair(v, event);
}

Status Store::CountDownload(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = resources_.find(name);
  // An unknown name is ignored without an error or a write.
  if (it == resources_.end()) return {};
  ++it->second.DownloadCount;
  return SaveLocked();
}

// ---- events ----

Result<Event> Store::RecordEvent(std::string type, json skill, int64_t published_at) {
  std::lock_guard lock(mu_);
  // Draws ids from the same counter as Publish, so both kinds of event form one rising sequence.
  // The caller supplies the timestamp.
  Event event{next_event_id_++, std::move(type), std::move(skill), published_at};
  events_.push_back(event);
  if (events_.size() > kEventsKept) events_.erase(events_.begin());
  HK_TRY(SaveLocked());
  return event;
}

Result<std::vector<Event>> Store::EventsAfter(std::string_view after, size_t limit) const {
  std::lock_guard lock(mu_);
  // With an empty log the next id stands in for the first kept one. Suppose events 501 to 1500 are
  // kept and the next id is 1501: cursor "500" replays from 501, "1500" gives an empty list, and
  // "499" and "1501" are refused.
  int64_t first_kept = events_.empty() ? next_event_id_ : events_.front().Id;
  // Without a cursor, replay starts at the oldest kept event.
  int64_t cursor = first_kept - 1;
  if (!after.empty()) {
    // Up to 18 digits fit an int64. Anything else becomes -1, which lies below the window and so
    // takes the refusal below.
    bool digits = after.size() <= 18 && std::all_of(after.begin(), after.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; });
    int64_t n = digits ? std::stoll(std::string(after)) : -1;
    // A cursor before the kept log, or one this server never handed out, cannot
    // be replayed: the device has to reconcile in full.
    if (n < first_kept - 1 || n >= next_event_id_) {
      return std::unexpected(Refuse(410, kCodeReplayExpired, "补拉窗口已过期"));
    }
    cursor = n;
  }
  std::vector<Event> out;
  // The log is in id order, so stopping at the limit returns the earliest events and the caller
  // can go on from the last id it received.
  for (const auto& e : events_) {
    if (e.Id > cursor) {
      out.push_back(e);
      if (out.size() >= limit) break;
    }
  }
  return out;
}

}  // namespace hivekit::registryserver
