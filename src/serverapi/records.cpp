/*
 * Fills the reply records from parsed JSON and writes the login record back. nlohmann::json finds
 * the from_json overloads by argument type, so the one get_to call in Opt reads strings and
 * numbers as well as nested records and lists of them. Each overload first makes sure it was given
 * an object, then reads its members through Opt. A wrong kind is thrown as std::invalid_argument,
 * which passes through the enclosing Opt calls unchanged and so still names the innermost member.
 */
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/decode.hpp"
#include "base/strings.hpp"
#include "serverapi/serverapi.hpp"

namespace hivekit::serverapi {

namespace {

// Reply records decode leniently, as the server's other clients do: a missing
// or null member keeps the zero value; a member of the wrong kind fails,
// naming it ("\"tags\": expected a list of strings, found a string").
void RequireObject(const nlohmann::json& j, const char* record) {
  // Needed because find() on a value that is not an object just returns end(): without this check
  // a list or a string would decode as a record of zero values.
  if (!j.is_object())
    throw std::invalid_argument(
        decode::Expected(record, "an object", decode::KindNameOfTree(j)).error().message());
}

// What a member read into a T must be, in decode's words.
template <class T>
constexpr std::string_view kWanted = "an object";  // one of the records
template <>
constexpr std::string_view kWanted<std::string> = "a string";
template <>
constexpr std::string_view kWanted<bool> = "true or false";
template <>
constexpr std::string_view kWanted<int> = "a number";
template <>
constexpr std::string_view kWanted<std::int64_t> = "a number";
template <>
constexpr std::string_view kWanted<std::vector<std::string>> = "a list of strings";
// Covers lists of anything but strings; the full specialization for a list of strings still wins
// over this one.
template <class E>
constexpr std::string_view kWanted<std::vector<E>> = "a list";

// Reads one member into `out` and leaves `out` untouched when the key is missing or null. The zero
// value therefore comes from a freshly made record; decoding into a used one would keep its old
// values. An example of the error path: in {"entry": {"tags": "x"}} the inner call throws about
// "tags", and the outer call for "entry" does not catch it, since it catches only the library's
// type_error.
template <class T>
void Opt(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    it->get_to(out);
  } catch (const nlohmann::json::type_error&) {
    // A record inside reports its own members; only this member's kind is
    // wrong here, or a string among strings.
    std::string found(decode::KindNameOfTree(*it));
    // For ["a", 5, true] the first element that is not a string, 5, decides what the message says
    // was found.
    if (it->is_array())
      for (const auto& e : *it)
        if (!e.is_string()) {
          found = "a list holding " + std::string(decode::KindNameOfTree(e));
          break;
        }
    throw std::invalid_argument(
        decode::Expected("\"" + std::string(key) + "\"", kWanted<T>, found).error().message());
  }
}

}  // namespace

std::string EntryVo::SkillType() const { return ToLowerAscii(Type); }

// The two spellings of the key are kept apart on decoding and settled here: a reply with only
// "upload_id" gives that value, one with both gives "uploadId", and one with neither gives an
// empty string.
std::string InitMultipartVo::ResolvedUploadID() const {
  return UploadID.empty() ? UploadIDLegacy : UploadID;
}

std::string SkillEventVo::SkillName() const {
  // Skill may hold a value of any kind, null when the reply had none, so its kind is tested before
  // the lookup. Anything but an object yields end(), and the next line turns that into an empty
  // string.
  auto it = Skill.is_object() ? Skill.find("name") : Skill.end();
  return it != Skill.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string SkillEventVo::SkillVersion() const {
  auto it = Skill.is_object() ? Skill.find("version") : Skill.end();
  return it != Skill.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keys of the reply that are not named here are ignored, so the server may add members without
// breaking the decoding.
void from_json(const nlohmann::json& j, EntryVo& v) {
  RequireObject(j, "EntryVo");
  Opt(j, "name", v.Name);
  Opt(j, "description", v.Description);
  Opt(j, "type", v.Type);
  Opt(j, "typeLabel", v.TypeLabel);
  Opt(j, "source", v.Source);
  Opt(j, "sourceLabel", v.SourceLabel);
  Opt(j, "originUrl", v.OriginURL);
  Opt(j, "category", v.Category);
  Opt(j, "tags", v.Tags);
  Opt(j, "authorName", v.AuthorName);
  Opt(j, "version", v.Version);
  Opt(j, "skills", v.Skills);
  Opt(j, "downloadCount", v.DownloadCount);
  Opt(j, "updatedAt", v.UpdatedAt);
  Opt(j, "canEdit", v.CanEdit);
}

void from_json(const nlohmann::json& j, ListVo& v) {
  RequireObject(j, "ListVo");
  // Each element goes through the EntryVo overload; one malformed entry throws and fails the whole
  // page.
  Opt(j, "list", v.List);
  Opt(j, "total", v.Total);
  Opt(j, "page", v.Page);
  Opt(j, "pageSize", v.PageSize);
}

void from_json(const nlohmann::json& j, VersionVo& v) {
  RequireObject(j, "VersionVo");
  Opt(j, "version", v.Version);
  Opt(j, "integrity", v.Integrity);
  Opt(j, "publishedAt", v.PublishedAt);
  Opt(j, "publishedBy", v.PublishedBy);
  Opt(j, "publishedByName", v.PublishedByName);
  Opt(j, "releaseNotes", v.ReleaseNotes);
}

void from_json(const nlohmann::json& j, DetailVo& v) {
  RequireObject(j, "DetailVo");
  Opt(j, "entry", v.Entry);
  Opt(j, "latest", v.Latest);
  Opt(j, "versions", v.Versions);
}

void from_json(const nlohmann::json& j, VersionDetailVo& v) {
  RequireObject(j, "VersionDetailVo");
  Opt(j, "version", v.Version);
  Opt(j, "integrity", v.Integrity);
  Opt(j, "publishedAt", v.PublishedAt);
  Opt(j, "publishedBy", v.PublishedBy);
  Opt(j, "tarballUrl", v.TarballURL);
}

void from_json(const nlohmann::json& j, RecordPublishedVo& v) {
  RequireObject(j, "RecordPublishedVo");
  Opt(j, "name", v.Name);
  Opt(j, "version", v.Version);
  Opt(j, "integrity", v.Integrity);
  Opt(j, "publishedAt", v.PublishedAt);
}

void from_json(const nlohmann::json& j, SignURLVo& v) {
  RequireObject(j, "SignURLVo");
  Opt(j, "url", v.URL);
}

void from_json(const nlohmann::json& j, InitMultipartVo& v) {
  RequireObject(j, "InitMultipartVo");
  Opt(j, "uploadId", v.UploadID);
  Opt(j, "upload_id", v.UploadIDLegacy);
}

// A missing expiry time reads as 0, the same as one sent as 0.
void from_json(const nlohmann::json& j, DeviceCredentialsVo& v) {
  RequireObject(j, "DeviceCredentialsVo");
  Opt(j, "deviceId", v.DeviceID);
  Opt(j, "accessToken", v.AccessToken);
  Opt(j, "accessTokenExpireAt", v.AccessTokenExpireAt);
  Opt(j, "refreshToken", v.RefreshToken);
  Opt(j, "refreshTokenExpireAt", v.RefreshTokenExpireAt);
}

void from_json(const nlohmann::json& j, AgentMeVo& v) {
  RequireObject(j, "AgentMeVo");
  Opt(j, "deviceId", v.DeviceID);
  Opt(j, "userId", v.UserID);
  Opt(j, "deviceName", v.DeviceName);
  Opt(j, "lanIp", v.LanIP);
  Opt(j, "platform", v.Platform);
  Opt(j, "agentVersion", v.AgentVersion);
  Opt(j, "status", v.Status);
  Opt(j, "subscriptionEnabled", v.SubscriptionEnabled);
  Opt(j, "deviceRevision", v.DeviceRevision);
  Opt(j, "subscribedGroups", v.SubscribedGroups);
}

void from_json(const nlohmann::json& j, HeartbeatVo& v) {
  RequireObject(j, "HeartbeatVo");
  Opt(j, "deviceRevision", v.DeviceRevision);
  Opt(j, "serverTime", v.ServerTime);
}

void from_json(const nlohmann::json& j, DesiredSkillVo& v) {
  RequireObject(j, "DesiredSkillVo");
  Opt(j, "name", v.Name);
  Opt(j, "versionPolicy", v.VersionPolicy);
  Opt(j, "versionPolicyConflict", v.VersionPolicyConflict);
  // The elements are copied as they are, whatever their kind; only a value that is not a list
  // fails here.
  Opt(j, "conflictingPolicies", v.ConflictingPolicies);
  Opt(j, "sources", v.Sources);
  Opt(j, "autoInstall", v.AutoInstall);
  Opt(j, "autoUpdate", v.AutoUpdate);
  Opt(j, "autoRemove", v.AutoRemove);
}

void from_json(const nlohmann::json& j, DesiredConfigVo& v) {
  RequireObject(j, "DesiredConfigVo");
  Opt(j, "deviceRevision", v.DeviceRevision);
  Opt(j, "desiredSkills", v.DesiredSkills);
}

void from_json(const nlohmann::json& j, SkillEventVo& v) {
  RequireObject(j, "SkillEventVo");
  Opt(j, "eventId", v.EventID);
  Opt(j, "type", v.Type);
  // Copied without a check of its kind, so a Skill that is not an object does not fail the event;
  // SkillName and SkillVersion then return empty strings.
  Opt(j, "skill", v.Skill);
  Opt(j, "publishedAt", v.PublishedAt);
}

void from_json(const nlohmann::json& j, EventsPageVo& v) {
  RequireObject(j, "EventsPageVo");
  Opt(j, "events", v.Events);
  Opt(j, "nextEventId", v.NextEventID);
}

void from_json(const nlohmann::json& j, DeviceSubscribeVo& v) {
  RequireObject(j, "DeviceSubscribeVo");
  Opt(j, "groupId", v.GroupID);
  Opt(j, "name", v.Name);
  Opt(j, "subscribed", v.Subscribed);
}

void from_json(const nlohmann::json& j, LarkLoginUser& v) {
  RequireObject(j, "LarkLoginUser");
  Opt(j, "token", v.Token);
  Opt(j, "tokenExpireTimestamp", v.TokenExpireTimestamp);
  Opt(j, "username", v.Username);
  Opt(j, "userId", v.UserID);
  Opt(j, "permissions", v.Permissions);
  Opt(j, "larkUserId", v.LarkUserID);
  Opt(j, "tenantManager", v.TenantManager);
  Opt(j, "avatar", v.Avatar);
}

// Uses the key names that the from_json above reads, so a written record can be read back; a key
// renamed in one must be renamed in the other. ordered_json keeps keys in the order of insertion,
// which makes the order of these assignments the order of the output.
void to_json(nlohmann::ordered_json& j, const LarkLoginUser& v) {
  // Starting from a new object drops whatever j held, so no older key stays in or shifts the
  // order.
  j = nlohmann::ordered_json::object();
  j["token"] = v.Token;
  j["tokenExpireTimestamp"] = v.TokenExpireTimestamp;
  j["username"] = v.Username;
  j["userId"] = v.UserID;
  j["permissions"] = v.Permissions;
  j["larkUserId"] = v.LarkUserID;
  j["tenantManager"] = v.TenantManager;
  j["avatar"] = v.Avatar;
}

}  // namespace hivekit::serverapi
