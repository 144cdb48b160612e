/*
 * Keeps the registry's users, sessions, workers, groups, devices, resources and events in memory
 * behind mu_, and mirrors them in a database in the data folder. Open has to run first: it creates
 * the tables, imports an earlier JSON state once and fills memory from the tables. Most changes
 * are committed in a transaction before memory is touched, so a failed write leaves memory as it
 * was; seeding works in memory first and puts back copies on failure. Methods ending in Locked
 * expect mu_ to be held, and the Put methods are called with it held and inside a transaction.
 * Lookups for callers outside the class return copies that can be used after the lock is gone.
 */
#include "registry-server/store.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "registry-server/util.hpp"

namespace hivekit::registryserver {
namespace {

using json = nlohmann::json;

// 30 days are 2,592,000,000 ms, more than a 32-bit int can hold, hence the LL. The period starts
// again at each refresh.
constexpr int64_t kRefreshTTLMillis = 30LL * 24 * 60 * 60 * 1000;
// A device counts as online for 90 seconds after its last heartbeat.
constexpr int64_t kOnlineWindowMillis = 90 * 1000;
// PutEvent trims the table and AppendEventLocked trims memory to this same span of ids. Both must
// use it, or the replay window would change at a restart.
constexpr size_t kEventsKept = 1000;

// Tables by what they hold; lists kept in order carry their position.
constexpr char kSchema[] = R"(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users (name TEXT PRIMARY KEY, user_id TEXT, lark_user_id TEXT,
  permissions TEXT, avatar TEXT, tenant_manager INTEGER, skill_access INTEGER);
CREATE TABLE IF NOT EXISTS sessions (digest TEXT PRIMARY KEY, user TEXT, expires_at INTEGER);
CREATE TABLE IF NOT EXISTS workers (digest TEXT PRIMARY KEY, name TEXT);
CREATE TABLE IF NOT EXISTS device_groups (id TEXT PRIMARY KEY, name TEXT, position INTEGER);
CREATE TABLE IF NOT EXISTS group_skills (group_id TEXT, position INTEGER, name TEXT,
  version_policy TEXT, auto_install INTEGER, auto_update INTEGER, auto_remove INTEGER,
  PRIMARY KEY (group_id, position));
CREATE TABLE IF NOT EXISTS devices (device_id TEXT PRIMARY KEY, user TEXT, device_name TEXT,
  platform TEXT, agent_version TEXT, lan_ip TEXT, refresh_digest TEXT,
  refresh_expires_at INTEGER, subscription_enabled INTEGER, revision INTEGER, last_seen INTEGER);
CREATE TABLE IF NOT EXISTS device_tokens (device_id TEXT, position INTEGER, digest TEXT,
  expires_at INTEGER, PRIMARY KEY (device_id, position));
CREATE TABLE IF NOT EXISTS subscriptions (device_id TEXT, position INTEGER, group_id TEXT,
  PRIMARY KEY (device_id, position));
CREATE TABLE IF NOT EXISTS resources (name TEXT PRIMARY KEY, description TEXT, type TEXT,
  category TEXT, author_name TEXT, origin_url TEXT, owner TEXT, source TEXT, tags TEXT,
  download_count INTEGER, updated_at INTEGER);
CREATE TABLE IF NOT EXISTS versions (resource TEXT, version TEXT, integrity TEXT,
  published_by TEXT, published_by_name TEXT, object_key TEXT, published_at INTEGER,
  size INTEGER, release_notes TEXT, PRIMARY KEY (resource, version));
CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY, type TEXT, skill TEXT,
  published_at INTEGER);
)";

// A JSON array of strings as stored; anything else reads as empty.
std::vector<std::string> StringsFromJson(const std::string& text) {
  // The parser does not throw here; bad text yields a value that is not an array. Within an array,
  // elements that are not strings are dropped, so ["a", 1, "b"] gives a and b.
  std::vector<std::string> out;
  json doc = json::parse(text, nullptr, false);
  if (!doc.is_array()) return out;
  for (const auto& v : doc) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Tokens are stored and looked up by this hash. The same token gives the same digest, so it can
// serve as a map key and as a primary key.
std::string Digest(std::string_view token) { return Sha256Hex(token); }

// An expiry of 0 means no expiry. Otherwise the end is exclusive: something that expires at 1000
// is already dead at 1000.
bool Live(int64_t expires_at, int64_t now) { return expires_at == 0 || expires_at > now; }

// SameSkills compares through this, so a field added to SeedGroupSkill but not here would change
// without devices getting a new revision.
json SkillToJson(const SeedGroupSkill& s) {
  return {{"name", s.Name},
          {"versionPolicy", s.VersionPolicy},
          {"autoInstall", s.AutoInstall},
          {"autoUpdate", s.AutoUpdate},
          {"autoRemove", s.AutoRemove}};
}

// Reads the keys SkillToJson writes, with a default for an absent one. A value of the wrong type
// throws, which ImportLocked turns into an error.
SeedGroupSkill SkillFromJson(const json& j) {
  SeedGroupSkill s;
  s.Name = j.value("name", "");
  s.VersionPolicy = j.value("versionPolicy", "latest");
  s.AutoInstall = j.value("autoInstall", true);
  s.AutoUpdate = j.value("autoUpdate", true);
  s.AutoRemove = j.value("autoRemove", true);
  return s;
}

// Order counts: the same skills in a different order are a change, since the order reaches devices
// in their configuration.
bool SameSkills(const std::vector<SeedGroupSkill>& a, const std::vector<SeedGroupSkill>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (SkillToJson(a[i]) != SkillToJson(b[i])) return false;
  }
  return true;
}

}  // namespace

// Relies on Versions being sorted newest first, which ReadDatabaseLocked and Publish maintain. The
// pointer goes into the vector and is invalid once that changes; null means nothing has been
// published.
const VersionRecord* Resource::Latest() const {
  return Versions.empty() ? nullptr : &Versions.front();
}

// Matches the exact text of the version, not its rank. Returns null when it is absent.
const VersionRecord* Resource::Find(std::string_view version) const {
  for (const auto& v : Versions) {
    if (v.Version == version) return &v;
  }
  return nullptr;
}

// The id goes out as a decimal string, the form EventsAfter parses when it comes back as a cursor.
json Event::ToJson() const {
  return {{"eventId", std::to_string(Id)},
          {"type", Type},
          {"skill", Skill},
          {"publishedAt", PublishedAt}};
}

// Opens nothing yet; Open does. Lifetimes are kept in milliseconds to match NowMillis, so two
// hours become 7,200,000.
Store::Store(std::filesystem::path data_dir, std::chrono::seconds access_ttl,
             std::chrono::seconds session_ttl)
    : data_dir_(std::move(data_dir)),
      access_ttl_ms_(access_ttl.count() * 1000),
      session_ttl_ms_(session_ttl.count() * 1000) {}

// ---- persistence ----

Status Store::ImportLocked(const std::filesystem::path& file) {
  // Fills memory from the JSON state; WriteAllLocked then copies it into the tables. Members read
  // with at() are required, the others fall back to a default. An error may leave memory partly
  // filled, but Open then fails as a whole.
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail("read " + file.string());
  std::stringstream text;
  text << in.rdbuf();
  try {
    json doc = json::parse(text.str());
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
      // Skills keep the order of the file, which becomes their position in the table.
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
      for (const auto& a : d.value("access", json::array())) {
        dev.Access.emplace_back(a.value("digest", ""), a.value("expiresAt", int64_t{0}));
      }
      dev.SubscriptionEnabled = d.value("subscriptionEnabled", true);
      dev.Revision = d.value("revision", int64_t{1});
      // These strings are used as group ids, not names; DesiredLocked looks them up by id.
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
      // The order in the file does not matter, because Open reads the versions back from the
      // tables and sorts them.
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
    // A file without the counter gives 1 here; ReadDatabaseLocked later raises it above the last
    // event id.
    next_event_id_ = doc.value("nextEventId", int64_t{1});
  } catch (const json::exception& e) {
    return Fail("parse " + file.string() + ": " + e.what());
  }
  return {};
}

// Creates the schema, imports if this is a new database, then loads memory. No other method may
// run before it, as db_ is not set until here.
Status Store::Open() {
  std::lock_guard lock(mu_);
  HK_TRY_ASSIGN(db_, Database::Open(data_dir_ / "state.db"));
  HK_TRY(db_->Transaction([&]() -> Status {
    HK_TRY(db_->Exec(kSchema));
    bool initialised = false;
    HK_TRY(db_->Query("SELECT value FROM meta WHERE key = 'schema'",
                      [&](const Row&) { initialised = true; }));
    // The 'schema' row marks a database that has been set up. Once it exists, state.json is
    // ignored, so old data cannot overwrite newer changes.
    if (initialised) return {};
    std::filesystem::path earlier = data_dir_ / "state.json";
    std::error_code ec;
    if (std::filesystem::exists(earlier, ec)) {
      HK_TRY(ImportLocked(earlier));
      HK_TRY(WriteAllLocked());
    }
    // Written last, after a successful import. If the import fails this line is not reached, no
    // marker exists, and the next Open tries again.
    return db_->Run("INSERT INTO meta (key, value) VALUES ('schema', '1')");
  }));
  // Runs after an import as well, so what ImportLocked put into memory is replaced by the contents
  // of the tables, in their proper order.
  HK_TRY(ReadDatabaseLocked());
  HK_TRY_ASSIGN(data_version_, db_->DataVersion());
  return {};
}

// Picks up changes committed to the same folder by another process, such as a device added while
// the server runs. Returns true when memory was reloaded; pointers into the maps taken before are
// then invalid.
Result<bool> Store::ReloadIfChangedLocked() {
  HK_TRY_ASSIGN(int64_t version, db_->DataVersion());
  if (version == data_version_) return false;
  HK_TRY(ReadDatabaseLocked());
  // Set only after a successful read, so a failed one is attempted again at the next call. The
  // version was fetched before the tables, so a commit that lands in between shows up as another
  // change.
  data_version_ = version;
  return true;
}

// Rebuilds memory from scratch. Parent rows are read before the rows that hang on them: groups
// before their skills, devices before tokens and subscriptions, resources before versions.
Status Store::ReadDatabaseLocked() {
  users_.clear();
  sessions_.clear();
  workers_.clear();
  groups_.clear();
  devices_.clear();
  resources_.clear();
  events_.clear();
  HK_TRY(db_->Query(
      "SELECT name, user_id, lark_user_id, permissions, avatar, tenant_manager, "
      "skill_access FROM users",
      [&](const Row& r) {
        users_[r.Text(0)] =
            User{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Bool(5), r.Bool(6)};
      }));
  HK_TRY(db_->Query("SELECT digest, user, expires_at FROM sessions", [&](const Row& r) {
    sessions_[r.Text(0)] = {r.Text(1), r.Int(2)};
  }));
  HK_TRY(db_->Query("SELECT digest, name FROM workers",
                    [&](const Row& r) { workers_[r.Text(0)] = r.Text(1); }));
  // The position is the group's index in groups_, so the order survives a restart.
  HK_TRY(db_->Query("SELECT id, name FROM device_groups ORDER BY position", [&](const Row& r) {
    groups_.push_back(Group{r.Text(0), r.Text(1), {}});
  }));
  // A separate pass once the group query has finished, because the references into groups_ would
  // break if the vector were still growing.
  for (auto& g : groups_) {
    HK_TRY(db_->Query(
        "SELECT name, version_policy, auto_install, auto_update, auto_remove FROM group_skills "
        "WHERE group_id = ? ORDER BY position",
        [&](const Row& r) {
          g.Skills.push_back(SeedGroupSkill{r.Text(0), r.Text(1), r.Bool(2), r.Bool(3), r.Bool(4)});
        },
        g.Id));
  }
  HK_TRY(db_->Query(
      "SELECT device_id, user, device_name, platform, agent_version, lan_ip, refresh_digest, "
      "refresh_expires_at, subscription_enabled, revision, last_seen FROM devices",
      [&](const Row& r) {
        // The map was cleared above, so this creates a fresh Device whose Access and Groups start
        // empty for the two queries below.
        Device& d = devices_[r.Text(0)];
        d.DeviceId = r.Text(0);
        d.User = r.Text(1);
        d.DeviceName = r.Text(2);
        d.Platform = r.Text(3);
        d.AgentVersion = r.Text(4);
        d.LanIp = r.Text(5);
        d.RefreshDigest = r.Text(6);
        d.RefreshExpiresAt = r.Int(7);
        d.SubscriptionEnabled = r.Bool(8);
        d.Revision = r.Int(9);
        d.LastSeen = r.Int(10);
      }));
  // Position order puts the oldest token first, which RefreshDevice relies on when it drops from
  // the front.
  HK_TRY(
      db_->Query("SELECT device_id, digest, expires_at FROM device_tokens ORDER BY device_id, "
                 "position",
                 [&](const Row& r) {
                   // Token rows whose device is not in the devices table are ignored.
                   if (auto it = devices_.find(r.Text(0)); it != devices_.end()) {
                     it->second.Access.emplace_back(r.Text(1), r.Int(2));
                   }
                 }));
  // Subscription order matters: when groups disagree on a skill's version policy, DesiredLocked
  // uses the one of the first group.
  HK_TRY(db_->Query("SELECT device_id, group_id FROM subscriptions ORDER BY device_id, position",
                    [&](const Row& r) {
                      if (auto it = devices_.find(r.Text(0)); it != devices_.end()) {
                        it->second.Groups.push_back(r.Text(1));
                      }
                    }));
  HK_TRY(
      db_->Query("SELECT name, description, type, category, author_name, origin_url, owner, "
                 "source, tags, download_count, updated_at FROM resources",
                 [&](const Row& r) {
                   Resource& res = resources_[r.Text(0)];
                   res.Name = r.Text(0);
                   res.Description = r.Text(1);
                   res.Type = r.Text(2);
                   res.Category = r.Text(3);
                   res.AuthorName = r.Text(4);
                   res.OriginUrl = r.Text(5);
                   res.Owner = r.Text(6);
                   res.Source = r.Text(7);
                   res.Tags = StringsFromJson(r.Text(8));
                   res.DownloadCount = r.Int(9);
                   res.UpdatedAt = r.Int(10);
                 }));
  HK_TRY(db_->Query(
      "SELECT resource, version, integrity, published_by, published_by_name, "
      "object_key, published_at, size, release_notes FROM versions",
      [&](const Row& r) {
        auto it = resources_.find(r.Text(0));
        // A version whose resource row is absent is skipped; creating the resource here would give
        // it an empty name and owner.
        if (it == resources_.end()) return;
        it->second.Versions.push_back(VersionRecord{r.Text(1), r.Text(2), r.Text(3), r.Text(4),
                                                    r.Text(5), r.Int(6), r.Int(7),
                                                    StringsFromJson(r.Text(8))});
      }));
  // Sorts newest first by CompareVersions rather than as text, where "1.10.0" would come before
  // "1.9.0". Latest and the insertion in Publish depend on this order.
  for (auto& [name, res] : resources_) {
    std::sort(res.Versions.begin(), res.Versions.end(),
              [](const VersionRecord& a, const VersionRecord& b) {
                return CompareVersions(a.Version, b.Version) > 0;
              });
  }
  HK_TRY(
      db_->Query("SELECT id, type, skill, published_at FROM events ORDER BY id", [&](const Row& r) {
        // Stored text that does not parse to an object becomes an empty object, so one bad row
        // does not stop the load.
        json skill = json::parse(r.Text(2), nullptr, false);
        if (!skill.is_object()) skill = json::object();
        events_.push_back(Event{r.Int(0), r.Text(1), std::move(skill), r.Int(3)});
      }));
  // Takes the larger of the last event's id plus one and the saved counter. With a last event 41
  // and a saved 50 the next id is 50, so ids that were handed out are not used again.
  next_event_id_ = events_.empty() ? 1 : events_.back().Id + 1;
  return db_->Query("SELECT value FROM meta WHERE key = 'next_event_id'", [&](const Row& r) {
    next_event_id_ = std::max(next_event_id_, static_cast<int64_t>(std::stoll(r.Text(0))));
  });
}

// Copies the imported memory into the tables, within Open's transaction. Rows already there under
// the same key are replaced, other rows are left alone.
Status Store::WriteAllLocked() {
  for (const auto& [name, u] : users_) HK_TRY(PutUser(u));
  for (const auto& [digest, s] : sessions_) HK_TRY(PutSession(digest, s.first, s.second));
  for (const auto& [digest, name] : workers_) {
    HK_TRY(db_->Run("INSERT OR REPLACE INTO workers (digest, name) VALUES (?, ?)", digest, name));
  }
  // The index becomes the stored position.
  for (size_t i = 0; i < groups_.size(); ++i) HK_TRY(PutGroup(groups_[i], i));
  for (const auto& [id, d] : devices_) HK_TRY(PutDevice(d));
  for (const auto& [name, r] : resources_) {
    HK_TRY(PutResource(r));
    for (const auto& v : r.Versions) HK_TRY(PutVersion(name, v));
  }
  for (const auto& e : events_) HK_TRY(PutEvent(e));
  // Overwrites the counter PutEvent has just saved with the imported one. A lower value does no
  // harm: with a last event 5 and a counter of 1, reading back still gives 6.
  return db_->Run("INSERT OR REPLACE INTO meta (key, value) VALUES ('next_event_id', ?)",
                  std::to_string(next_event_id_));
}

// Replaces the whole row, so the caller must pass a complete User; an empty field overwrites the
// stored one.
Status Store::PutUser(const User& u) {
  return db_->Run(
      "INSERT OR REPLACE INTO users (name, user_id, lark_user_id, permissions, avatar, "
      "tenant_manager, skill_access) VALUES (?, ?, ?, ?, ?, ?, ?)",
      u.Name, u.UserId, u.LarkUserId, u.Permissions, u.Avatar, u.TenantManager, u.SkillAccess);
}

// Takes the digest, not the token. An expiry of 0 stores a session that does not run out.
Status Store::PutSession(const std::string& digest, const std::string& user, int64_t expires_at) {
  return db_->Run("INSERT OR REPLACE INTO sessions (digest, user, expires_at) VALUES (?, ?, ?)",
                  digest, user, expires_at);
}

// Writes the group row and its full skill list. Inside a transaction no reader can see the group
// between the delete and the inserts.
Status Store::PutGroup(const Group& g, size_t position) {
  HK_TRY(db_->Run("INSERT OR REPLACE INTO device_groups (id, name, position) VALUES (?, ?, ?)",
                  g.Id, g.Name, position));
  // Without this, a list shrunk from three skills to two would leave the third row behind, and the
  // inserts would collide on (group_id, position).
  HK_TRY(db_->Run("DELETE FROM group_skills WHERE group_id = ?", g.Id));
  for (size_t i = 0; i < g.Skills.size(); ++i) {
    const SeedGroupSkill& s = g.Skills[i];
    HK_TRY(db_->Run(
        "INSERT INTO group_skills (group_id, position, name, version_policy, auto_install, "
        "auto_update, auto_remove) VALUES (?, ?, ?, ?, ?, ?, ?)",
        g.Id, i, s.Name, s.VersionPolicy, s.AutoInstall, s.AutoUpdate, s.AutoRemove));
  }
  return {};
}

// Writes the device together with its access tokens and subscriptions, so the Device passed in
// must be complete. A change to a single column, as in Heartbeat, is done with its own UPDATE.
Status Store::PutDevice(const Device& d) {
  HK_TRY(db_->Run(
      "INSERT OR REPLACE INTO devices (device_id, user, device_name, platform, agent_version, "
      "lan_ip, refresh_digest, refresh_expires_at, subscription_enabled, revision, last_seen) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      d.DeviceId, d.User, d.DeviceName, d.Platform, d.AgentVersion, d.LanIp, d.RefreshDigest,
      d.RefreshExpiresAt, d.SubscriptionEnabled, d.Revision, d.LastSeen));
  // Tokens are rewritten as a list because dropping the oldest shifts the positions of the rest.
  HK_TRY(db_->Run("DELETE FROM device_tokens WHERE device_id = ?", d.DeviceId));
  for (size_t i = 0; i < d.Access.size(); ++i) {
    HK_TRY(db_->Run(
        "INSERT INTO device_tokens (device_id, position, digest, expires_at) VALUES (?, ?, ?, ?)",
        d.DeviceId, i, d.Access[i].first, d.Access[i].second));
  }
  // Subscriptions are replaced in the same way; an unsubscribed group would otherwise come back at
  // the next load.
  HK_TRY(db_->Run("DELETE FROM subscriptions WHERE device_id = ?", d.DeviceId));
  for (size_t i = 0; i < d.Groups.size(); ++i) {
    HK_TRY(db_->Run("INSERT INTO subscriptions (device_id, position, group_id) VALUES (?, ?, ?)",
                    d.DeviceId, i, d.Groups[i]));
  }
  return {};
}

// Tags are stored as JSON text in one column, which StringsFromJson reads back. Versions are not
// included; PutVersion writes those.
Status Store::PutResource(const Resource& r) {
  return db_->Run(
      "INSERT OR REPLACE INTO resources (name, description, type, category, author_name, "
      "origin_url, owner, source, tags, download_count, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      r.Name, r.Description, r.Type, r.Category, r.AuthorName, r.OriginUrl, r.Owner, r.Source,
      json(r.Tags).dump(), r.DownloadCount, r.UpdatedAt);
}

// Would replace an existing version silently. Publish refuses a duplicate before it gets here.
Status Store::PutVersion(const std::string& resource, const VersionRecord& v) {
  return db_->Run(
      "INSERT OR REPLACE INTO versions (resource, version, integrity, published_by, "
      "published_by_name, object_key, published_at, size, release_notes) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      resource, v.Version, v.Integrity, v.PublishedBy, v.PublishedByName, v.ObjectKey,
      v.PublishedAt, v.Size, json(v.ReleaseNotes).dump());
}

// Stores the event, trims the log and saves the counter. Memory is left alone; AppendEventLocked
// makes the same changes there after the commit.
Status Store::PutEvent(const Event& e) {
  HK_TRY(
      db_->Run("INSERT OR REPLACE INTO events (id, type, skill, published_at) VALUES (?, ?, ?, ?)",
               e.Id, e.Type, e.Skill.dump(), e.PublishedAt));
  // Keeps the last 1000 ids: storing event 1500 deletes ids up to 500 and leaves 501 to 1500.
  HK_TRY(db_->Run("DELETE FROM events WHERE id <= ?", e.Id - static_cast<int64_t>(kEventsKept)));
  // next_event_id_ has not moved on yet at this point, so the id after this event is worked out
  // here. Saving the old counter would record the id just used.
  return db_->Run("INSERT OR REPLACE INTO meta (key, value) VALUES ('next_event_id', ?)",
                  std::to_string(std::max(next_event_id_, e.Id + 1)));
}

// Call this after the event is committed. It moves the counter on, so an id whose write failed is
// given to the next event instead of leaving a gap.
void Store::AppendEventLocked(Event e) {
  next_event_id_ = std::max(next_event_id_, e.Id + 1);
  // The lowest id that stays, matching the delete in PutEvent: 1500 - 1000 + 1 = 501.
  int64_t oldest_kept = e.Id - static_cast<int64_t>(kEventsKept) + 1;
  events_.push_back(std::move(e));
  std::erase_if(events_, [&](const Event& x) { return x.Id < oldest_kept; });
}

// ---- seeding ----

Result<std::vector<RevisionChange>> Store::ApplySeed(const Seed& seed) {
  std::lock_guard lock(mu_);
  // Applied in memory first, then written in one transaction; a seed that
  // fails half way leaves memory as it was.
  auto users = users_;
  // These copies cover the five collections a seed can change. If seeding ever touches another
  // one, it has to be copied and restored too.
  auto sessions = sessions_;
  auto workers = workers_;
  auto groups = groups_;
  auto devices = devices_;
  auto restore = [&] {
    users_ = std::move(users);
    sessions_ = std::move(sessions);
    workers_ = std::move(workers);
    groups_ = std::move(groups);
    devices_ = std::move(devices);
  };
  // Holds the ids of devices to write back, both those named in the seed and those affected
  // through a changed group.
  std::set<std::string> touched_devices;
  std::vector<RevisionChange> changes;
  auto applied = ApplySeedLocked(seed, &touched_devices, &changes);
  if (applied) {
    // Writes what ApplySeedLocked left in memory rather than the seed's own values, so defaults
    // and kept fields are stored as well.
    applied = db_->Transaction([&]() -> Status {
      for (const auto& u : seed.Users) {
        HK_TRY(PutUser(users_.at(u.Name)));
        // Expiry 0, the same as in memory: a seeded token stays valid without a login, and
        // IssueLogin's cleanup passes over it.
        if (!u.Token.empty()) HK_TRY(PutSession(Digest(u.Token), u.Name, 0));
      }
      for (const auto& w : seed.Workers) {
        HK_TRY(db_->Run("INSERT OR REPLACE INTO workers (digest, name) VALUES (?, ?)",
                        Digest(w.Token), workers_.at(Digest(w.Token))));
      }
      // Writes the whole list, including groups the seed does not name, each with its current
      // index as position.
      for (size_t i = 0; i < groups_.size(); ++i) HK_TRY(PutGroup(groups_[i], i));
      for (const auto& id : touched_devices) HK_TRY(PutDevice(devices_.at(id)));
      return {};
    });
  }
  // Reached for a bad seed and for a failed transaction alike; in both cases memory returns to the
  // copies taken above.
  if (!applied) {
    restore();
    return std::unexpected(applied.error());
  }
  return changes;
}

// Merges the seed into memory. Entries the seed does not mention stay. Groups come before devices
// so that a device can name a group from the same seed.
Status Store::ApplySeedLocked(const Seed& seed, std::set<std::string>* touched_devices,
                              std::vector<RevisionChange>* changes_out) {
  std::vector<RevisionChange>& changes = *changes_out;
  // Keeps one entry per device with its latest revision. A device that goes from 3 to 4 through a
  // group and to 5 through its own entry is reported once, as 5.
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
    // Finds or creates the user. The avatar is not part of a seed, so a stored one is kept, while
    // the fields below are overwritten.
    User& user = users_[u.Name];
    user.Name = u.Name;
    // A seed without a userId resets the id to this default even if another one was stored.
    user.UserId = u.UserId.empty() ? "u-" + u.Name : u.UserId;
    // Derived from the name alone, so it is the same on each start: "ou_" and 24 hex digits.
    user.LarkUserId = "ou_" + Sha256Hex(u.Name).substr(0, 24);
    user.TenantManager = u.TenantManager;
    user.SkillAccess = u.SkillAccess;
    user.Permissions = u.SkillAccess ? "skill_access" : "";
    if (!u.Token.empty()) sessions_[Digest(u.Token)] = {u.Name, 0};
  }
  for (const auto& w : seed.Workers) {
    if (w.Token.empty()) return Fail("seed: a worker without a token");
    workers_[Digest(w.Token)] = w.Name.empty() ? "worker" : w.Name;
  }
  for (const auto& g : seed.Groups) {
    if (g.Name.empty()) return Fail("seed: a group without a name");
    // Groups are matched by name. For one that exists the id in the seed is ignored, because
    // devices refer to the stored id.
    auto it = std::find_if(groups_.begin(), groups_.end(),
                           [&](const Group& x) { return x.Name == g.Name; });
    if (it == groups_.end()) {
      groups_.push_back(Group{g.Id.empty() ? "grp-" + g.Name : g.Id, g.Name, g.Skills});
      continue;
    }
    // An unchanged group is skipped, so restarting with the same seed does not raise the revisions
    // of its devices.
    if (SameSkills(it->Skills, g.Skills)) continue;
    it->Skills = g.Skills;
    // A changed skill list changes what subscribed devices should install, so each of them gets a
    // new revision.
    for (auto& [id, d] : devices_) {
      if (std::find(d.Groups.begin(), d.Groups.end(), it->Id) != d.Groups.end()) {
        ++d.Revision;
        note_change(d);
        touched_devices->insert(id);
      }
    }
  }
  for (const auto& sd : seed.Devices) {
    if (sd.DeviceId.empty()) return Fail("seed: a device without a deviceId");
    // Names are resolved before the device is looked up or created, because devices store group
    // ids.
    std::vector<std::string> group_ids;
    for (const auto& name : sd.Groups) {
      const Group* g = GroupByNameLocked(name);
      if (g == nullptr) return Fail("seed: device " + sd.DeviceId + " names unknown group " + name);
      group_ids.push_back(g->Id);
    }
    // Has to be asked before operator[] below, which creates the entry.
    bool existed = devices_.contains(sd.DeviceId);
    touched_devices->insert(sd.DeviceId);
    Device& d = devices_[sd.DeviceId];
    d.DeviceId = sd.DeviceId;
    // Empty text in the seed means "not given" here and keeps the stored value. The subscription
    // flag and the groups are different: they are replaced each time, so a seed device without
    // groups ends up with no subscriptions.
    if (!sd.User.empty()) d.User = sd.User;
    if (!sd.DeviceName.empty()) d.DeviceName = sd.DeviceName;
    if (!sd.Platform.empty()) d.Platform = sd.Platform;
    // A seeded refresh token replaces the current one and starts a new 30-day period, at each
    // start with that seed.
    if (!sd.RefreshToken.empty()) {
      d.RefreshDigest = Digest(sd.RefreshToken);
      d.RefreshExpiresAt = NowMillis() + kRefreshTTLMillis;
    }
    // Compared before the two assignments below. The group lists must match in order too, since
    // the order decides which version policy wins.
    bool changed = d.SubscriptionEnabled != sd.SubscriptionEnabled || d.Groups != group_ids;
    d.SubscriptionEnabled = sd.SubscriptionEnabled;
    d.Groups = group_ids;
    // A device that was just created keeps its initial revision: nobody has seen an earlier
    // configuration of it.
    if (existed && changed) {
      ++d.Revision;
      note_change(d);
    }
  }
  return {};
}

// ---- users and workers ----

std::optional<User> Store::UserBySession(std::string_view token) const {
  // An empty token is what SessionToken returns for a request without a cookie, so it ends here
  // without a lookup.
  if (token.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(Digest(token));
  if (it == sessions_.end() || !Live(it->second.second, NowMillis())) return std::nullopt;
  // The session stores just a user name, so changes to the user apply to open sessions at once. A
  // session whose user is gone counts as no login.
  auto user = users_.find(it->second.first);
  if (user == users_.end()) return std::nullopt;
  return user->second;
}

std::optional<User> Store::FindUser(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(name);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

// Creates a session for a known user and returns the token in clear. This is the one time it is
// available, since only the digest is kept.
Result<json> Store::IssueLogin(std::string_view user_name) {
  std::lock_guard lock(mu_);
  auto it = users_.find(user_name);
  if (it == users_.end()) {
    return std::unexpected(Refuse(404, kCodeNotFound, "用户不存在: " + std::string(user_name)));
  }
  int64_t now = NowMillis();
  std::string token = RandomHex(32);
  // A session lifetime of zero or less yields 0, which Live treats as no expiry.
  int64_t expires = session_ttl_ms_ > 0 ? now + session_ttl_ms_ : 0;
  HK_TRY(db_->Transaction([&]() -> Status {
    // Uses each login to clear out expired sessions. The condition spares rows with 0, the tokens
    // that do not expire.
    HK_TRY(db_->Run("DELETE FROM sessions WHERE expires_at != 0 AND expires_at <= ?", now));
    return PutSession(Digest(token), it->second.Name, expires);
  }));
  // The same cleanup in memory, after the commit and with the same now, so that both sides drop
  // the same sessions.
  std::erase_if(sessions_, [now](const auto& kv) { return !Live(kv.second.second, now); });
  sessions_[Digest(token)] = {it->second.Name, expires};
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

// An empty or unknown token counts as success, so logging out twice is no error. The row goes
// first; if that fails the session stays valid in memory too.
Status Store::RevokeSession(std::string_view token) {
  if (token.empty()) return {};
  std::string digest = Digest(token);
  std::lock_guard lock(mu_);
  if (!sessions_.contains(digest)) return {};
  HK_TRY(
      db_->Transaction([&] { return db_->Run("DELETE FROM sessions WHERE digest = ?", digest); }));
  sessions_.erase(digest);
  return {};
}

// Worker tokens have no expiry; being in the map is enough.
bool Store::WorkerValid(std::string_view token) const {
  if (token.empty()) return false;
  std::lock_guard lock(mu_);
  return workers_.contains(Digest(token));
}

// ---- devices ----

Device* Store::DeviceLocked(std::string_view device_id) {
  // The pointer is usable while mu_ is held and until a reload rebuilds the map. Null means an
  // unknown device.
  auto it = devices_.find(device_id);
  return it == devices_.end() ? nullptr : &it->second;
}

// Returns the first group with that name, or null. The pointer goes into a vector, so adding a
// group can invalidate it.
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

// Searches the access tokens of the devices one by one, since a device can hold two valid ones.
// The result is a copy, and its revision or groups may be out of date once the lock is released.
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

// Does not check the expiry; RefreshDevice does. The scan goes on after a match, and devices
// without a refresh token are passed over.
Device* Store::DeviceByRefreshLocked(std::string_view digest) {
  Device* device = nullptr;
  for (auto& [id, d] : devices_) {
    if (!d.RefreshDigest.empty() && ConstantTimeEquals(d.RefreshDigest, digest)) device = &d;
  }
  return device;
}

// Registers a device with its first refresh token. The token is returned in clear and only its
// digest is stored, so it cannot be shown again.
Result<std::string> Store::AddDevice(const NewDevice& nd) {
  const bool plain_id =
      !nd.DeviceId.empty() && std::all_of(nd.DeviceId.begin(), nd.DeviceId.end(), [](char c) {
        // The cast matters: isalnum is undefined for negative values, which a plain char can have
        // for non-ASCII bytes. "dev-1" passes and "a/b" does not.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
      });
  if (!plain_id)
    return Fail("device id must be letters, digits, '.', '_' or '-': \"" + nd.DeviceId + "\"");
  std::lock_guard lock(mu_);
  // Another process may have changed the folder since the last read, and the checks below have to
  // see its devices, users and groups.
  HK_TRY(ReloadIfChangedLocked());
  if (devices_.contains(nd.DeviceId)) return Fail("device " + nd.DeviceId + " exists already");
  if (!users_.contains(nd.User))
    return Fail("no user " + nd.User + " (users come from --seed or --user)");
  Device d;
  d.DeviceId = nd.DeviceId;
  d.User = nd.User;
  d.DeviceName = nd.DeviceName;
  for (const auto& name : nd.Groups) {
    const Group* g = GroupByNameLocked(name);
    if (g == nullptr) return Fail("no group " + name + " (groups come from --seed)");
    // A group named twice is subscribed once, at its first place in the list.
    if (std::find(d.Groups.begin(), d.Groups.end(), g->Id) == d.Groups.end())
      d.Groups.push_back(g->Id);
  }
  std::string refresh = RandomHex(32);
  d.RefreshDigest = Digest(refresh);
  d.RefreshExpiresAt = NowMillis() + kRefreshTTLMillis;
  HK_TRY(db_->Transaction([&] { return PutDevice(d); }));
  devices_[d.DeviceId] = std::move(d);
  return refresh;
}

// Exchanges a refresh token for a new access token and a new refresh token. The old refresh token
// stops working once this commits, so the device must store the returned one.
Result<json> Store::RefreshDevice(std::string_view refresh_token) {
  if (refresh_token.empty()) {
    return std::unexpected(Refuse(403, kCodeDeviceAuthExpired, "refresh token 缺失"));
  }
  std::string digest = Digest(refresh_token);
  int64_t now = NowMillis();
  std::lock_guard lock(mu_);
  Device* device = DeviceByRefreshLocked(digest);
  // A device an administrator has just added through the data folder is in
  // the database, not yet in memory.
  if (device == nullptr) {
    HK_TRY_ASSIGN(bool reloaded, ReloadIfChangedLocked());
    // Search again after the reload, which rebuilt the map. If nothing had changed, a second
    // search would find nothing new.
    if (reloaded) device = DeviceByRefreshLocked(digest);
  }
  // Unknown and expired tokens get the same refusal.
  if (device == nullptr || !Live(device->RefreshExpiresAt, now)) {
    return std::unexpected(Refuse(403, kCodeDeviceAuthExpired, "设备凭证已过期或无效"));
  }
  std::string access = RandomHex(32);
  std::string refresh = RandomHex(32);
  int64_t access_exp = now + access_ttl_ms_;
  // Works on a copy, so a failed write leaves the old credentials valid and the device can try
  // again.
  Device next = *device;
  // At most two access tokens are kept, the oldest dropped first: A, B plus C becomes B, C. The
  // previous token works until its own expiry, so requests already under way do not fail.
  next.Access.emplace_back(Digest(access), access_exp);
  while (next.Access.size() > 2) next.Access.erase(next.Access.begin());
  next.RefreshDigest = Digest(refresh);
  next.RefreshExpiresAt = now + kRefreshTTLMillis;
  HK_TRY(db_->Transaction([&] { return PutDevice(next); }));
  *device = std::move(next);
  return json{{"deviceId", device->DeviceId},
              {"accessToken", access},
              {"accessTokenExpireAt", access_exp},
              {"refreshToken", refresh},
              {"refreshTokenExpireAt", device->RefreshExpiresAt}};
}

// Records address and time without raising the revision. The reply carries the current revision,
// so a device that missed an event can notice that its configuration is out of date.
Result<json> Store::Heartbeat(std::string_view device_id, std::string_view lan_ip) {
  std::lock_guard lock(mu_);
  Device* d = DeviceLocked(device_id);
  if (d == nullptr) return std::unexpected(Refuse(404, kCodeNotFound, "设备不存在"));
  int64_t now = NowMillis();
  HK_TRY(db_->Transaction([&] {
    // Updates two columns; PutDevice would rewrite the tokens and subscriptions at each heartbeat.
    return db_->Run("UPDATE devices SET lan_ip = ?, last_seen = ? WHERE device_id = ?", lan_ip, now,
                    d->DeviceId);
  }));
  d->LanIp = std::string(lan_ip);
  d->LastSeen = now;
  return json{{"deviceRevision", d->Revision}, {"serverTime", d->LastSeen}};
}

// Describes the device for itself; null when the id is unknown. The subscribed groups are listed
// by id, not by name.
json Store::AgentMe(std::string_view device_id) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return nullptr;
  const Device& d = it->second;
  std::string user_id;
  // Stays empty when the device is bound to a user who does not exist.
  if (auto u = users_.find(d.User); u != users_.end()) user_id = u->second.UserId;
  // 0 means no heartbeat yet. A device last seen 89,999 ms ago is online, one seen 90,000 ms ago
  // is offline.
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

// Merges the skills of the device's groups into one list by skill name. The first group's version
// policy is used and disagreement is reported, while each auto flag is true if some group sets it.
// If A asks for x at "latest" without autoUpdate and B for x at "^1.2.0" with it, the result is
// "latest", a conflict, and autoUpdate true.
json Store::DesiredLocked(const Device& device) const {
  struct Merged {
    std::vector<std::pair<std::string, std::string>> policies;  // group name, policy
    bool install = false, update = false, remove = false;
  };
  // Keeps skills in the order they first appear; the map alone would return them sorted by name.
  std::vector<std::string> order;
  std::map<std::string, Merged> merged;
  for (const auto& gid : device.Groups) {
    const Group* g = GroupByIdLocked(gid);
    // A subscription to a group id that no longer resolves adds nothing.
    if (g == nullptr) continue;
    for (const auto& s : g->Skills) {
      auto [it, fresh] = merged.try_emplace(s.Name);
      if (fresh) order.push_back(s.Name);
      it->second.policies.emplace_back(g->Name, s.VersionPolicy);
      it->second.install = it->second.install || s.AutoInstall;
      it->second.update = it->second.update || s.AutoUpdate;
      it->second.remove = it->second.remove || s.AutoRemove;
    }
  }
  json skills = json::array();
  for (const auto& name : order) {
    // policies has at least one entry here, because a name enters order together with its first
    // policy; front() below depends on that.
    const Merged& m = merged[name];
    bool conflict = false;
    json sources = json::array();
    for (const auto& [group, policy] : m.policies) {
      sources.push_back(group);
      // Policies are compared as text, so "1.2" and "1.2.0" count as a conflict.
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

// Null when the device is unknown. The revision and the skills are read under one lock, so they
// belong together.
json Store::Configuration(std::string_view device_id) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return nullptr;
  return DesiredLocked(it->second);
}

// Subscribes or unsubscribes one group. Asking for the state that already holds succeeds without a
// write or a new revision, and change is then left as the caller passed it, so pass it empty.
Result<json> Store::SetSubscription(std::string_view device_id, std::string_view group_name,
                                    bool subscribe, std::optional<RevisionChange>* change) {
  std::lock_guard lock(mu_);
  Device* d = DeviceLocked(device_id);
  if (d == nullptr) return std::unexpected(Refuse(404, kCodeNotFound, "设备不存在"));
  const Group* g = GroupByNameLocked(group_name);
  if (g == nullptr) {
    return std::unexpected(Refuse(404, kCodeNotFound, "分组不存在: " + std::string(group_name)));
  }
  Device next = *d;
  auto it = std::find(next.Groups.begin(), next.Groups.end(), g->Id);
  bool changed = false;
  if (subscribe && it == next.Groups.end()) {
    // Added at the end, so the groups already there keep precedence in version policies.
    next.Groups.push_back(g->Id);
    changed = true;
  } else if (!subscribe && it != next.Groups.end()) {
    next.Groups.erase(it);
    changed = true;
  }
  if (changed) {
    // Revision and subscription are written together, and memory takes the copy after the commit.
    // The caller gets the new revision through change.
    ++next.Revision;
    HK_TRY(db_->Transaction([&] { return PutDevice(next); }));
    *d = std::move(next);
    *change = RevisionChange{d->DeviceId, d->Revision};
  }
  return json{{"groupId", g->Id}, {"name", g->Name}, {"subscribed", subscribe}};
}

// 0 stands for an unknown device.
int64_t Store::DeviceRevision(std::string_view device_id) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(device_id);
  return it == devices_.end() ? 0 : it->second.Revision;
}

// ---- resources ----

std::vector<Resource> Store::Resources() const {
  std::lock_guard lock(mu_);
  std::vector<Resource> out;
  out.reserve(resources_.size());
  // Copies each resource with its versions, so callers can filter and sort without holding the
  // lock.
  for (const auto& [name, r] : resources_) out.push_back(r);
  return out;
}

std::optional<Resource> Store::FindResource(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = resources_.find(name);
  if (it == resources_.end()) return std::nullopt;
  return it->second;
}

// Adds a version: checks the rights, has commit_object put the package in place, then stores
// resource, version and event. mu_ is held throughout, so two requests for the same version cannot
// both pass the duplicate check.
Result<std::pair<VersionRecord, Event>> Store::Publish(
    const PublishRequest& request, const User& publisher,
    const std::function<Status(const std::string& final_key)>& commit_object) {
  std::lock_guard lock(mu_);
  auto it = resources_.find(request.Name);
  if (it != resources_.end()) {
    const Resource& existing = it->second;
    // A name belongs to whoever published it first; a tenant manager may publish to it as well.
    if (existing.Owner != publisher.Name && !publisher.TenantManager) {
      return std::unexpected(Refuse(403, kCodeForbidden,
                                    "无权发布 " + request.Name + ": 该资源属于 " + existing.Owner));
    }
    if (existing.Find(request.Version) != nullptr) {
      return std::unexpected(
          Refuse(409, kCodeConflict, "版本已存在: " + request.Name + "@" + request.Version));
    }
  }
  // For demo 1.2.0 with extension zip this is skill/packages/demo/1.2.0.zip, outside the staging
  // prefix.
  std::string key =
      "skill/packages/" + request.Name + "/" + request.Version + "." + request.Extension;
  // Before the database write, so that no version is recorded whose package could not be put in
  // place.
  HK_TRY(commit_object(key));

  int64_t now = NowMillis();
  // A copy again: the stored resource stays as it is until the transaction has succeeded.
  Resource r = it != resources_.end() ? it->second : Resource{};
  // An empty name marks a new resource. The owner is set here alone, so a tenant manager's publish
  // does not take the resource over.
  if (r.Name.empty()) {
    r.Name = request.Name;
    r.Owner = publisher.Name;
  }
  // The description and the other details follow the most recent publish, even if its version is
  // lower than the latest one.
  r.Type = request.Type;
  r.Description = request.Description;
  r.Category = request.Category;
  r.AuthorName = request.AuthorName.empty() ? publisher.Name : request.AuthorName;
  r.OriginUrl = request.OriginUrl;
  r.Tags = request.Tags;
  r.UpdatedAt = now;
  VersionRecord v{request.Version, request.Integrity,   publisher.UserId, publisher.Name, key, now,
                  request.Size,    request.ReleaseNotes};
  // Finds the first version that ranks below the new one and inserts before it, keeping newest
  // first: 1.5.0 goes between 2.0.0 and 1.0.0. Without a lower version it goes to the end.
  auto pos = std::find_if(r.Versions.begin(), r.Versions.end(), [&](const VersionRecord& x) {
    return CompareVersions(x.Version, v.Version) < 0;
  });
  r.Versions.insert(pos, v);

  // Uses the next id without claiming it; AppendEventLocked moves the counter on after the commit.
  Event event{next_event_id_, "skill.version_published",
              json{{"name", request.Name},
                   {"version", v.Version},
                   {"integrity", v.Integrity},
                   {"type", r.Type}},
              now};
  // One transaction for the three, so a version is not stored without the event that announces it.
  HK_TRY(db_->Transaction([&]() -> Status {
    HK_TRY(PutResource(r));
    HK_TRY(PutVersion(r.Name, v));
    return PutEvent(event);
  }));
  resources_[request.Name] = std::move(r);
  AppendEventLocked(event);
  return std::make_pair(v, event);
}

// An unknown name is ignored and reported as success. UpdatedAt does not change, so a download
// does not make a resource look recently updated.
Status Store::CountDownload(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = resources_.find(name);
  if (it == resources_.end()) return {};
  HK_TRY(db_->Transaction([&] {
    return db_->Run("UPDATE resources SET download_count = download_count + 1 WHERE name = ?",
                    it->first);
  }));
  ++it->second.DownloadCount;
  return {};
}

// ---- events ----

Result<Event> Store::RecordEvent(std::string type, json skill, int64_t published_at) {
  std::lock_guard lock(mu_);
  Event event{next_event_id_, std::move(type), std::move(skill), published_at};
  HK_TRY(db_->Transaction([&] { return PutEvent(event); }));
  AppendEventLocked(event);
  return event;
}

// Returns events with an id above the cursor, oldest first, up to limit. An empty cursor starts at
// the oldest event kept.
Result<std::vector<Event>> Store::EventsAfter(std::string_view after, size_t limit) const {
  std::lock_guard lock(mu_);
  // With an empty log the next id stands in, so a cursor just before it is still accepted and
  // yields an empty list.
  int64_t first_kept = events_.empty() ? next_event_id_ : events_.front().Id;
  int64_t cursor = first_kept - 1;
  if (!after.empty()) {
    // 18 digits fit in an int64, so stoll cannot overflow. Other text becomes -1, which fails the
    // range check below because ids start at 1.
    bool digits = after.size() <= 18 && std::all_of(after.begin(), after.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; });
    int64_t n = digits ? std::stoll(std::string(after)) : -1;
    // A cursor before the kept log, or one this server never handed out, cannot
    // be replayed: the device has to reconcile in full.
    if (n < first_kept - 1 || n >= next_event_id_) {
      return std::unexpected(Refuse(410, kCodeReplayExpired, "补拉窗口已过期"));
    }
    // With 501 to 1500 kept, cursor 500 replays the whole log and 1500 gives an empty list, while
    // 499 and 1501 are refused.
    cursor = n;
  }
  std::vector<Event> out;
  for (const auto& e : events_) {
    // events_ is in id order, so stopping at the limit leaves out the newest; the caller continues
    // from the last id it received.
    if (e.Id > cursor) {
      out.push_back(e);
      if (out.size() >= limit) break;
    }
  }
  return out;
}

}  // namespace hivekit::registryserver
