// serverapi: the program's whole wire protocol with the registry server. Every
// endpoint with its method, path, query or body and reply record; the reader
// of the server's event stream; the browser-login address and token polling;
// and the upload of a package archive to object storage (in one piece or in
// parts) followed by the publish call. A thin layer over httpx: no retries,
// caching or logging.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "httpx/httpx.hpp"

namespace hivekit::serverapi {

// ---- Reply records (a key missing from the reply leaves the zero value) ----

// One resource as the server lists it.
struct EntryVo {
  std::string Name, Description;
  std::string Type;  // the server's type code: "SKILL", "PLUGIN", "MCP"
  std::string TypeLabel, Source, SourceLabel, OriginURL, Category;
  std::vector<std::string> Tags;
  std::string AuthorName, Version;
  std::vector<std::string> Skills;
  std::int64_t DownloadCount = 0;
  std::int64_t UpdatedAt = 0;
  bool CanEdit = false;

  // Type lower-cased ("SKILL" gives "skill").
  std::string SkillType() const;
};

struct ListVo {
  std::vector<EntryVo> List;
  int Total = 0, Page = 0, PageSize = 0;
};

struct VersionVo {
  std::string Version, Integrity;
  std::int64_t PublishedAt = 0;
  std::string PublishedBy, PublishedByName;
  std::vector<std::string> ReleaseNotes;
};

struct DetailVo {
  EntryVo Entry;
  std::string Latest;
  std::vector<VersionVo> Versions;
};

struct VersionDetailVo {
  std::string Version, Integrity;
  std::int64_t PublishedAt = 0;
  std::string PublishedBy, TarballURL;
};

struct RecordPublishedVo {
  std::string Name, Version, Integrity;
  std::int64_t PublishedAt = 0;
};

struct SignURLVo {
  std::string URL;
};

struct InitMultipartVo {
  std::string UploadID;        // "uploadId"
  std::string UploadIDLegacy;  // "upload_id"
  // UploadID when not empty, else UploadIDLegacy.
  std::string ResolvedUploadID() const;
};

struct HealthVo {
  std::string Data;
  std::int64_t ServerTime = 0;
};

struct DeviceCredentialsVo {
  std::string DeviceID, AccessToken;
  std::int64_t AccessTokenExpireAt = 0;  // ms since 1970-01-01 UTC
  std::string RefreshToken;
  std::int64_t RefreshTokenExpireAt = 0;
};

struct AgentMeVo {
  std::string DeviceID, UserID, DeviceName, LanIP, Platform, AgentVersion, Status;
  bool SubscriptionEnabled = false;
  std::int64_t DeviceRevision = 0;
  std::vector<std::string> SubscribedGroups;
};

struct HeartbeatVo {
  std::int64_t DeviceRevision = 0;
  std::int64_t ServerTime = 0;
};

struct DesiredSkillVo {
  std::string Name, VersionPolicy;
  bool VersionPolicyConflict = false;
  std::vector<nlohmann::json> ConflictingPolicies;  // objects, kept generic
  std::vector<std::string> Sources;
  bool AutoInstall = false, AutoUpdate = false, AutoRemove = false;
};

struct DesiredConfigVo {
  std::int64_t DeviceRevision = 0;
  std::vector<DesiredSkillVo> DesiredSkills;
};

struct SkillEventVo {
  std::string EventID;
  std::string Type;      // e.g. "skill.version_published", "skill.version_revoked"
  nlohmann::json Skill;  // an object, kept generic
  std::int64_t PublishedAt = 0;

  // skill["name"] / skill["version"] when a string, else empty.
  std::string SkillName() const;
  std::string SkillVersion() const;
};

struct EventsPageVo {
  std::vector<SkillEventVo> Events;
  std::string NextEventID;
};

struct DeviceSubscribeVo {
  std::string GroupID, Name;
  bool Subscribed = false;
};

// The login record the server hands out after a browser login; also the
// content of the shared credential file (keys in this order).
struct LarkLoginUser {
  std::string Token;
  std::int64_t TokenExpireTimestamp = 0;  // ms since 1970-01-01 UTC; 0 = never
  std::string Username, UserID, Permissions, LarkUserID;
  bool TenantManager = false;
  std::string Avatar;
};

void from_json(const nlohmann::json& j, EntryVo& v);
void from_json(const nlohmann::json& j, ListVo& v);
void from_json(const nlohmann::json& j, VersionVo& v);
void from_json(const nlohmann::json& j, DetailVo& v);
void from_json(const nlohmann::json& j, VersionDetailVo& v);
void from_json(const nlohmann::json& j, RecordPublishedVo& v);
void from_json(const nlohmann::json& j, SignURLVo& v);
void from_json(const nlohmann::json& j, InitMultipartVo& v);
void from_json(const nlohmann::json& j, DeviceCredentialsVo& v);
void from_json(const nlohmann::json& j, AgentMeVo& v);
void from_json(const nlohmann::json& j, HeartbeatVo& v);
void from_json(const nlohmann::json& j, DesiredSkillVo& v);
void from_json(const nlohmann::json& j, DesiredConfigVo& v);
void from_json(const nlohmann::json& j, SkillEventVo& v);
void from_json(const nlohmann::json& j, EventsPageVo& v);
void from_json(const nlohmann::json& j, DeviceSubscribeVo& v);
void from_json(const nlohmann::json& j, LarkLoginUser& v);
// All members, in the record's key order.
void to_json(nlohmann::ordered_json& j, const LarkLoginUser& v);

// ---- Requests ----

// Filters of the list operations; each becomes a query key only when set.
struct ListQuery {
  std::string Keyword, Type, Source, Category, Tag, Author, Sort, Order;
  bool Mine = false;  // "mine=true"
};

// One dispatched server-sent event.
struct SSEEvent {
  std::string ID, Event, Data;
  bool operator==(const SSEEvent&) const = default;
};

// Archives above this size are uploaded in parts of this size.
inline constexpr std::size_t kUploadChunkSize = 5242880;  // 5 MiB

// The most one event (its id, name and data together) or any one line of
// the stream may hold. Events are small records; a server that never ends
// one must not take the reader's memory with it.
inline constexpr std::size_t kMaxEventBytes = 1048576;  // 1 MiB

// Payload of the error EventStream::Next gives for an event over the cap.
struct EventTooLarge {};

// The event-stream text format, decoded from bytes however they are cut:
// lines end at a line feed (carriage returns before it dropped), an empty
// line ends an event, "id:", "event:" and "data:" fill it, others are ignored.
class SSEDecoder {
 public:
  explicit SSEDecoder(std::size_t max_event = kMaxEventBytes) : max_event_(max_event) {}
  // Appends bytes as they arrived; ignored once overflowed.
  void Feed(std::string_view bytes);
  // The next event with an event name or data among the complete lines fed
  // so far; nullopt when more bytes are needed, or once overflowed.
  std::optional<SSEEvent> Next();
  // A line or an event grew past the cap: it is dropped, with what was
  // buffered, and nothing more is decoded.
  bool Overflowed() const { return overflowed_; }

 private:
  std::optional<SSEEvent> Overflow();

  std::size_t max_event_;
  std::string buf_;
  std::size_t pos_ = 0;
  SSEEvent ev_;
  bool overflowed_ = false;
};

// An open event stream. Next is called from one thread at a time; the stream
// ends when closed, destroyed, or Next fails.
class EventStream {
 public:
  explicit EventStream(httpx::Response reply);

  // The next event that has an event name or data. Fails at the end of the
  // stream ("EOF"), when the transfer breaks, or (EventTooLarge) when an event
  // or a line passes kMaxEventBytes; a half-received event is dropped.
  Result<SSEEvent> Next();
  void Close();

 private:
  httpx::Response reply_;
  SSEDecoder decoder_;
  bool eof_ = false;
};

// The server client: one HTTP client, one identity. Immutable; operations may
// be called from several threads.
class Client {
 public:
  // New: wraps an HTTP client.
  explicit Client(httpx::Client http) : http_(std::move(http)) {}
  // A worker client: no login token, the worker token (blanks removed).
  static Client NewWorker(std::string_view base_url, std::string_view worker_token);

  const httpx::Client& HTTP() const { return http_; }

  // -- user endpoints --
  // Paging keys only when page and page_size are both above 0.
  Result<ListVo> List(const Context& ctx, int page, int page_size, const ListQuery& q) const;
  Result<DetailVo> Detail(const Context& ctx, std::string_view name) const;
  Result<httpx::DownloadReply> Download(const Context& ctx, std::string_view name,
                                        std::string_view version) const;
  // Release notes are capped (CapReleaseNotes) and always sent as an array.
  Result<RecordPublishedVo> Publish(const Context& ctx, const nlohmann::ordered_json& metadata,
                                    std::string_view object_key,
                                    const std::vector<std::string>& release_notes) const;
  // Uploads the zip under a fresh staging key, then publishes it.
  Result<RecordPublishedVo> PublishTarball(const Context& ctx,
                                           const nlohmann::ordered_json& metadata,
                                           std::string_view zip_bytes,
                                           const std::vector<std::string>& release_notes) const;
  // In one piece up to kUploadChunkSize bytes, in parts above.
  Status UploadTarball(const Context& ctx, std::string_view s3_key, std::string_view bytes) const;
  Result<std::string> InitFileMultipart(const Context& ctx, std::string_view s3_key) const;
  Result<std::string> FileSignURLSingle(const Context& ctx, std::string_view s3_key) const;
  Result<std::string> FileSignURLPart(const Context& ctx, std::string_view s3_key,
                                      std::string_view upload_id, int part_number) const;
  Result<std::string> CompleteFileMultipart(const Context& ctx, std::string_view s3_key,
                                            std::string_view upload_id) const;
  // The login record once the code is authorised; nullopt while the server
  // answers without one (not yet authorised, 401, a business code). Fails only
  // when no answer came.
  Result<std::optional<LarkLoginUser>> PollOIDCToken(const Context& ctx,
                                                     std::string_view code) const;
  Status Logout(const Context& ctx) const;
  // GET "healthy" without envelope handling.
  Result<HealthVo> Health(const Context& ctx) const;

  // -- worker endpoints (on a NewWorker client) --
  Result<ListVo> WorkerList(const Context& ctx, int page, int page_size, const ListQuery& q) const;
  Result<DetailVo> WorkerDetail(const Context& ctx, std::string_view name) const;
  // The worker token is not sent on to a redirect target.
  Result<httpx::DownloadReply> WorkerDownload(const Context& ctx, std::string_view name,
                                              std::string_view version) const;

  // -- device endpoints (on a device client; the refresh on one without identity) --
  Result<DeviceCredentialsVo> RefreshDeviceToken(const Context& ctx,
                                                 std::string_view refresh_token) const;
  Result<AgentMeVo> AgentMe(const Context& ctx) const;
  Result<HeartbeatVo> Heartbeat(const Context& ctx, std::string_view lan_ip) const;
  Result<DesiredConfigVo> AgentConfiguration(const Context& ctx) const;
  // "after" only when not empty.
  Result<EventsPageVo> FetchEventsAfter(const Context& ctx, std::string_view after) const;
  Result<DeviceSubscribeVo> SubscribeGroup(const Context& ctx, std::string_view group) const;
  Result<DeviceSubscribeVo> UnsubscribeGroup(const Context& ctx, std::string_view group) const;
  Result<DetailVo> AgentSkillDetail(const Context& ctx, std::string_view name) const;
  Result<VersionDetailVo> AgentSkillVersionDetail(const Context& ctx, std::string_view name,
                                                  std::string_view version) const;
  Result<httpx::DownloadReply> AgentSkillDownload(const Context& ctx, std::string_view name,
                                                  std::string_view version) const;
  // The event stream (no time limit); Last-Event-ID only when not empty.
  Result<EventStream> StreamEvents(const Context& ctx, std::string_view last_event_id) const;

 private:
  httpx::Client http_;
};

// The browser login address for `code`: the API server's authorisation page,
// returning to the web origin's login page with the code.
std::string BuildAuthorizeURL(std::string_view server_url, std::string_view web_url,
                              std::string_view code);
// "skill/staging/" + 32 random lowercase hex digits + ".zip".
Result<std::string> GenerateStagingKey();
// Notes trimmed, blanks skipped, each cut to 500 code points, at most 20 and
// 5000 code points in all (the note that would pass the total and all after it
// are dropped).
std::vector<std::string> CapReleaseNotes(const std::vector<std::string>& notes);

}  // namespace hivekit::serverapi
