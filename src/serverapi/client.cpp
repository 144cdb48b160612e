#include <openssl/rand.h>

#include "base/decode.hpp"
#include "base/jsondepth.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "progress/progress.hpp"
#include "serverapi/serverapi.hpp"

namespace hivekit::serverapi {

namespace {

// Limits for CapReleaseNotes, counted in runes rather than bytes. Ten notes of 500 runes use up
// the total of 5000, so long notes reach that limit before the limit of 20 notes.
constexpr std::size_t kMaxNoteRunes = 500;
constexpr std::size_t kMaxNotesRunes = 5000;
constexpr std::size_t kMaxNotes = 20;

// Shared by List and WorkerList, so both accept the same filters. An empty filter is left out of
// the query instead of being sent as a blank value.
httpx::Query ListParams(int page, int page_size, const ListQuery& q) {
  httpx::Query out;
  auto put = [&](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };
  put("keyword", q.Keyword);
  put("type", q.Type);
  put("source", q.Source);
  put("category", q.Category);
  put("tag", q.Tag);
  put("author", q.Author);
  put("sort", q.Sort);
  put("order", q.Order);
  if (q.Mine) out["mine"] = "true";
  // The two paging values go together or not at all: page 2 with page_size 0 sends neither.
  if (page > 0 && page_size > 0) {
    out["page"] = std::to_string(page);
    out["pageSize"] = std::to_string(page_size);
  }
  return out;
}

// Every "api/file/" call names the same storage target.
nlohmann::ordered_json StorageBody(std::string_view s3_key) {
  return {{"uploadType", "s3"},
          {"bucketName", "qel-resource-new"},
          {"region", "ap-southeast-1"},
          {"s3Key", std::string(s3_key)}};
}

// The reply is decoded into a default-constructed T, so members the server leaves out keep their
// defaults. HK_TRY returns early on failure and the partly filled T is discarded.
template <class T>
Result<T> Get(const httpx::Client& http, const Context& ctx, std::string_view path,
              const httpx::Query& query) {
  T out;
  HK_TRY(http.GetJSON(ctx, path, query, &out));
  return out;
}

template <class T>
Result<T> Post(const httpx::Client& http, const Context& ctx, std::string_view path,
               const nlohmann::ordered_json* body) {
  T out;
  HK_TRY(http.PostJSON(ctx, path, body, &out));
  return out;
}

}  // namespace

// The worker token is attached as a client option, not as the second argument of New, so it
// applies to the requests of this client and no method here has to pass it.
Client Client::NewWorker(std::string_view base_url, std::string_view worker_token) {
  return Client(httpx::New(base_url, "", {httpx::WithWorkerToken(worker_token)}));
}

// ---- user endpoints ----

Result<ListVo> Client::List(const Context& ctx, int page, int page_size, const ListQuery& q) const {
  return Get<ListVo>(http_, ctx, "api/skill/list", ListParams(page, page_size, q));
}

Result<DetailVo> Client::Detail(const Context& ctx, std::string_view name) const {
  return Get<DetailVo>(http_, ctx, "api/skill/detail", {{"name", std::string(name)}});
}

Result<httpx::DownloadReply> Client::Download(const Context& ctx, std::string_view name,
                                              std::string_view version) const {
  return http_.Download(ctx, "api/skill/download",
                        {{"name", std::string(name)}, {"version", std::string(version)}});
}

// `object_key` should name an object that has already been uploaded, as PublishTarball arranges.
// releaseNotes starts as an explicit array, so it is sent as [] when no note survives the cap.
Result<RecordPublishedVo> Client::Publish(const Context& ctx,
                                          const nlohmann::ordered_json& metadata,
                                          std::string_view object_key,
                                          const std::vector<std::string>& release_notes) const {
  nlohmann::ordered_json body = {{"metadata", metadata},
                                 {"objectKey", std::string(object_key)},
                                 {"releaseNotes", nlohmann::ordered_json::array()}};
  for (auto& note : CapReleaseNotes(release_notes)) body["releaseNotes"].push_back(note);
  return Post<RecordPublishedVo>(http_, ctx, "api/skill/publish", &body);
}

// The order matters: the publish request refers to the key, so it is sent after the upload has
// succeeded. An error at any step skips the later ones. Each call makes a new key, so a retry
// uploads to a different object.
Result<RecordPublishedVo> Client::PublishTarball(
    const Context& ctx, const nlohmann::ordered_json& metadata, std::string_view zip_bytes,
    const std::vector<std::string>& release_notes) const {
  HK_TRY_ASSIGN(auto key, GenerateStagingKey());
  HK_TRY(UploadTarball(ctx, key, zip_bytes));
  return Publish(ctx, metadata, key, release_notes);
}

// Sends the bytes to storage under `s3_key` in one of two ways. Up to kUploadChunkSize it signs
// one URL and puts everything; above that it opens a multipart upload, signs and puts each part in
// turn, then completes it. Errors are wrapped with the step or part number that failed.
Status Client::UploadTarball(const Context& ctx, std::string_view s3_key,
                             std::string_view bytes) const {
  // The line follows the bytes as libcurl sends them; parts before the one in
  // flight count as sent.
  auto meter = progress::Meter::Start("上传", static_cast<std::int64_t>(bytes.size()));
  std::int64_t before = 0;
  auto on_sent = [&](std::int64_t sent) { meter.Update(before + sent); };
  // A payload of exactly one chunk takes this path, and so does an empty one, for which the part
  // loop below would send nothing.
  if (bytes.size() <= kUploadChunkSize) {
    auto url = FileSignURLSingle(ctx, s3_key);
    if (!url) return Wrap("sign single", url.error());
    if (auto put = http_.PutPresigned(ctx, *url, bytes, on_sent); !put)
      return Wrap("put single", put.error());
    meter.Finish();
    return {};
  }
  auto upload_id = InitFileMultipart(ctx, s3_key);
  if (!upload_id) return Wrap("init multipart", upload_id.error());
  int part = 1;
  // Part numbers start at 1 while offsets start at 0. For 2.5 chunks the offsets are 0, 1 and 2
  // chunks, sent as parts 1, 2 and 3; substr clips the last part to the remaining half chunk.
  for (std::size_t off = 0; off < bytes.size(); off += kUploadChunkSize, ++part) {
    auto url = FileSignURLPart(ctx, s3_key, *upload_id, part);
    if (!url) return Wrap(Sprintf("sign part %d", part), url.error());
    // Must be set before the put, because on_sent adds it to the bytes sent within the current
    // part. For part 3 the count therefore starts at two chunks.
    before = static_cast<std::int64_t>(off);
    // Parts go one at a time; the storage's ETags are not needed to complete.
    if (auto put = http_.PutPresigned(ctx, *url, bytes.substr(off, kUploadChunkSize), on_sent);
        !put)
      return Wrap(Sprintf("put part %d", part), put.error());
  }
  // The meter covers the transfer alone, so it is finished before the completion call, which can
  // still fail.
  meter.Finish();
  if (auto done = CompleteFileMultipart(ctx, s3_key, *upload_id); !done)
    return Wrap("complete multipart", done.error());
  return {};
}

Result<std::string> Client::InitFileMultipart(const Context& ctx, std::string_view s3_key) const {
  auto body = StorageBody(s3_key);
  HK_TRY_ASSIGN(auto vo, Post<InitMultipartVo>(http_, ctx, "api/file/init_multipart", &body));
  return vo.ResolvedUploadID();
}

Result<std::string> Client::FileSignURLSingle(const Context& ctx, std::string_view s3_key) const {
  auto body = StorageBody(s3_key);
  HK_TRY_ASSIGN(auto vo, Post<SignURLVo>(http_, ctx, "api/file/sign_url", &body));
  return vo.URL;
}

Result<std::string> Client::FileSignURLPart(const Context& ctx, std::string_view s3_key,
                                            std::string_view upload_id, int part_number) const {
  // Uses the same sign_url endpoint as the single upload; the added uploadId and partId tie the
  // signed URL to one part.
  auto body = StorageBody(s3_key);
  body["uploadId"] = std::string(upload_id);
  body["partId"] = part_number;
  HK_TRY_ASSIGN(auto vo, Post<SignURLVo>(http_, ctx, "api/file/sign_url", &body));
  return vo.URL;
}

// Closes the multipart upload once all parts are stored. UploadTarball checks for success and does
// not use the returned URL.
Result<std::string> Client::CompleteFileMultipart(const Context& ctx, std::string_view s3_key,
                                                  std::string_view upload_id) const {
  auto body = StorageBody(s3_key);
  body["uploadId"] = std::string(upload_id);
  HK_TRY_ASSIGN(auto vo, Post<SignURLVo>(http_, ctx, "api/file/complete_multipart", &body));
  return vo.URL;
}

// One polling step with three outcomes: a user means the login is complete, nullopt means the
// caller should ask again, and an error means it should give up.
Result<std::optional<LarkLoginUser>> Client::PollOIDCToken(const Context& ctx,
                                                           std::string_view code) const {
  auto user = Get<LarkLoginUser>(http_, ctx, "api/oidc/token", {{"code", std::string(code)}});
  if (user) {
    // A successful reply without a token also counts as not yet authorised.
    if (user->Token.empty()) return std::nullopt;
    return std::optional<LarkLoginUser>(std::move(*user));
  }
  // The server answered (the code is not authorised yet, or refused for now):
  // keep waiting. Only a missing answer ends the login.
  const httpx::APIError* api = httpx::AsAPIError(user.error());
  // A non-zero HTTP status proves that the server replied. An API error with status 0, or an error
  // of another kind, is passed on to the caller.
  if (api && api->HTTPStatus != 0) return std::nullopt;
  return std::unexpected(user.error());
}

Status Client::Logout(const Context& ctx) const {
  return http_.PostJSON<nlohmann::json>(ctx, "logout", nullptr, nullptr);
}

Result<HealthVo> Client::Health(const Context& ctx) const {
  HK_TRY_ASSIGN(auto raw, http_.GetRaw(ctx, "healthy"));
  if (raw.Status != 200) return Fail(Sprintf("healthy 返回 HTTP %d", raw.Status));
  HealthVo out;
  if (auto depth = jsonraw::CheckDepth(raw.Body); !depth)
    return Wrap("parse healthy", depth.error());
  try {
    auto j = nlohmann::json::parse(raw.Body);
    if (!j.is_null()) {
      if (!j.is_object())
        throw std::invalid_argument(
            decode::Expected({}, "an object", decode::KindNameOfTree(j)).error().message());
      if (auto d = j.find("data"); d != j.end() && !d->is_null()) d->get_to(out.Data);
      if (auto m = j.find("meta"); m != j.end() && !m->is_null()) {
        if (auto t = m->find("serverTime"); t != m->end() && !t->is_null())
          t->get_to(out.ServerTime);
      }
    }
  } catch (const std::exception& e) {
    return Wrap("parse healthy", Error(e.what()));
  }
  return out;
}

// ---- worker endpoints ----

Result<ListVo> Client::WorkerList(const Context& ctx, int page, int page_size,
                                  const ListQuery& q) const {
  return Get<ListVo>(http_, ctx, "worker/skill/list", ListParams(page, page_size, q));
}

Result<DetailVo> Client::WorkerDetail(const Context& ctx, std::string_view name) const {
  return Get<DetailVo>(http_, ctx, "worker/skill/detail", {{"name", std::string(name)}});
}

Result<httpx::DownloadReply> Client::WorkerDownload(const Context& ctx, std::string_view name,
                                                    std::string_view version) const {
  // The last argument names the worker token header as one that must not follow a redirect.
  // Download and AgentSkillDownload use the plain http_.Download instead.
  return http_.DownloadWithoutRedirectHeaders(
      ctx, "worker/skill/download",
      {{"name", std::string(name)}, {"version", std::string(version)}}, {"X-Worker-Token"});
}

// ---- device endpoints ----

Result<DeviceCredentialsVo> Client::RefreshDeviceToken(const Context& ctx,
                                                       std::string_view refresh_token) const {
  // The refresh token travels in a header and there is no body, so this calls PostJSONHeaders
  // directly; the Post helper has no way to pass headers.
  DeviceCredentialsVo out;
  HK_TRY(http_.PostJSONHeaders(ctx, "api/skill/agent/token/refresh", nullptr,
                               {{"refresh-token", std::string(refresh_token)}}, &out));
  return out;
}

Result<AgentMeVo> Client::AgentMe(const Context& ctx) const {
  return Get<AgentMeVo>(http_, ctx, "api/skill/agent/me", {});
}

Result<HeartbeatVo> Client::Heartbeat(const Context& ctx, std::string_view lan_ip) const {
  nlohmann::ordered_json body = {{"lanIp", std::string(lan_ip)}};
  return Post<HeartbeatVo>(http_, ctx, "api/skill/agent/heartbeat", &body);
}

Result<DesiredConfigVo> Client::AgentConfiguration(const Context& ctx) const {
  return Get<DesiredConfigVo>(http_, ctx, "api/skill/agent/configuration", {});
}

Result<EventsPageVo> Client::FetchEventsAfter(const Context& ctx, std::string_view after) const {
  httpx::Query q;
  // Without an id the parameter is omitted, and the server chooses where the page starts.
  if (!after.empty()) q["after"] = std::string(after);
  return Get<EventsPageVo>(http_, ctx, "api/skill/agent/events", q);
}

Result<DeviceSubscribeVo> Client::SubscribeGroup(const Context& ctx, std::string_view group) const {
  nlohmann::ordered_json body = {{"groupName", std::string(group)}};
  return Post<DeviceSubscribeVo>(http_, ctx, "api/skill/agent/subscribe/addgroup", &body);
}

Result<DeviceSubscribeVo> Client::UnsubscribeGroup(const Context& ctx,
                                                   std::string_view group) const {
  nlohmann::ordered_json body = {{"groupName", std::string(group)}};
  return Post<DeviceSubscribeVo>(http_, ctx, "api/skill/agent/subscribe/delgroup", &body);
}

Result<DetailVo> Client::AgentSkillDetail(const Context& ctx, std::string_view name) const {
  return Get<DetailVo>(http_, ctx, "api/skill/agent/skill/detail", {{"name", std::string(name)}});
}

Result<VersionDetailVo> Client::AgentSkillVersionDetail(const Context& ctx, std::string_view name,
                                                        std::string_view version) const {
  return Get<VersionDetailVo>(http_, ctx, "api/skill/agent/skill/version/detail",
                              {{"name", std::string(name)}, {"version", std::string(version)}});
}

Result<httpx::DownloadReply> Client::AgentSkillDownload(const Context& ctx, std::string_view name,
                                                        std::string_view version) const {
  return http_.Download(ctx, "api/skill/agent/skill/download",
                        {{"name", std::string(name)}, {"version", std::string(version)}});
}

// Last-Event-ID is the standard header for resuming a server-sent event stream after a known
// event. It is left out on a first connection. The returned EventStream takes over the open reply.
Result<EventStream> Client::StreamEvents(const Context& ctx, std::string_view last_event_id) const {
  httpx::Headers headers;
  if (!last_event_id.empty()) headers["Last-Event-ID"] = std::string(last_event_id);
  HK_TRY_ASSIGN(auto reply, http_.GetStream(ctx, "api/skill/agent/events/stream", {}, headers));
  return EventStream(std::move(reply));
}

// ---- free functions ----

std::string BuildAuthorizeURL(std::string_view server_url, std::string_view web_url,
                              std::string_view code) {
  // The return address has a query of its own, so it is encoded twice: first its code and state,
  // then the whole address as the value of redirectUri. Without the outer encoding, its "&state="
  // would be read as a parameter of the authorization URL.
  std::string back = std::string(web_url) + "/auth/jwt/login?" +
                     httpx::EncodeQuery({{"code", std::string(code)}, {"state", "oidc_login"}});
  return std::string(server_url) + "/oauth2/authorization/mav?" +
         httpx::EncodeQuery({{"redirectUri", back}});
}

// 16 random bytes become 32 hex digits, so a key is 50 characters long with its prefix and ".zip".
// If the random source fails, there is an error and no weaker fallback, since uploads rely on keys
// not colliding.
Result<std::string> GenerateStagingKey() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Fail("generate staging key: no random source");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = "skill/staging/";
  for (unsigned char b : bytes) {
    // The high half of the byte comes first: 0xAF adds 'a' and then 'f'.
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key + ".zip";
}

std::vector<std::string> CapReleaseNotes(const std::vector<std::string>& notes) {
  std::vector<std::string> kept;
  std::size_t total = 0;
  for (const auto& raw : notes) {
    std::string note(TrimSpace(raw));
    if (note.empty()) continue;
    note = FirstRunes(note, kMaxNoteRunes);
    total += RuneCount(note);
    if (total > kMaxNotesRunes) break;
    kept.push_back(std::move(note));
    if (kept.size() == kMaxNotes) break;
  }
  return kept;
}

}  // namespace hivekit::serverapi
