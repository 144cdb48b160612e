// Uploads: signing storage addresses (single and multipart) for logged-in users,
// and the storage itself, which trusts only its own signatures.

#include <fstream>

#include "base/strings.hpp"
#include "registry-server/app.hpp"
#include "registry-server/util.hpp"

namespace hivekit::registryserver::internal {
namespace {

using json = nlohmann::json;

// Lifetime, 900 seconds, of the upload addresses and of the download address returned when a
// multipart upload completes.
constexpr std::chrono::seconds kUploadURLTTL{15 * 60};
// Highest part number accepted. The error text in HandleSign spells the number out, so change both
// together.
constexpr int kMaxParts = 10000;

// The staging key of a storage body, or an error reply.
std::optional<std::string> StagingKey(const json& body, Response& res) {
  // A missing s3Key, or one that is not a string, becomes an empty key and goes through the same
  // validity check.
  auto it = body.find("s3Key");
  std::string key = it != body.end() && it->is_string() ? it->get<std::string>() : "";
  if (!IsValidObjectKey(key)) {
    ReplyError(res, Refuse(400, kCodeBadRequest, "s3Key 无效: \"" + key + "\""));
    return std::nullopt;
  }
  // Checked after validity, so a malformed key gets 400 and a well-formed one outside the staging
  // area gets 403.
  if (!StartsWith(key, kStagingPrefix)) {
    ReplyError(
        res, Refuse(403, kCodeForbidden, "只允许上传到 " + std::string(kStagingPrefix) + " 之下"));
    return std::nullopt;
  }
  return key;
}

// Object storage answers in plain text, not in the API's envelope.
void StorageError(Response& res, const Error& err) {
  // A Refusal brings its own HTTP status; any other error becomes 500.
  const auto* refusal = err.As<Refusal>();
  res.Status = refusal ? refusal->HttpStatus : 500;
  res.SetContent(err.message(), "text/plain; charset=utf-8");
}

// Signs either a whole upload or, when uploadId is given, one part of a multipart upload. The two
// addresses differ in the upload id and part number that are signed with the key.
void HandleSign(App& app, const Request& req, Response& res) {
  if (!RequireUser(app, req, res)) return;
  auto body = ParseBody(req);
  if (!body) return ReplyError(res, body.error());
  auto key = StagingKey(*body, res);
  if (!key) return;
  std::string upload_id = StringMember(*body, "uploadId");
  if (upload_id.empty()) {
    return ReplyData(req, res, {{"url", app.objects.Presign(app.url, "PUT", *key, kUploadURLTTL)}});
  }
  // Checked before signing, so no address is issued for an upload that does not belong to this
  // key.
  if (auto st = app.objects.CheckUpload(upload_id, *key); !st) return ReplyError(res, st.error());
  auto part = body->find("partId");
  // The type test must come before the comparisons, and the range test before get<int>, which
  // would otherwise narrow a huge number. 1 and 10000 pass; 0, 10001, 2.5 and "3" are refused.
  if (part == body->end() || !part->is_number_integer() || *part < 1 || *part > kMaxParts) {
    return ReplyError(res, Refuse(400, kCodeBadRequest, "partId 必须是 1 到 10000 的整数"));
  }
  ReplyData(req, res,
            {{"url", app.objects.Presign(app.url, "PUT", *key, kUploadURLTTL, upload_id,
                                         part->get<int>())}});
}

// No login is needed: the signature in the query is the permission. It is verified before uploadId
// and partNumber are used.
void HandleStoragePut(App& app, const Request& req, Response& res) {
  const std::string& key = req.Rest;
  if (!IsValidObjectKey(key)) {
    return StorageError(res, Refuse(400, kCodeBadRequest, "InvalidObjectName: " + key));
  }
  auto query = ParseQuery(req.Target);
  if (auto st = app.objects.Verify("PUT", key, query); !st) return StorageError(res, st.error());
  std::string upload_id = query.count("uploadId") ? query["uploadId"] : "";
  Status stored;
  // A part is matched by upload id and key; its key passed the staging check when the address was
  // signed.
  if (!upload_id.empty()) {
    stored = app.objects.PutPart(upload_id, key, std::stoi(query["partNumber"]), req.Body);
  } else if (StartsWith(key, kStagingPrefix)) {
    stored = app.objects.Put(key, req.Body);
  } else {
    // Even a valid signature does not allow a direct write outside the staging area.
    stored = std::unexpected(Refuse(403, kCodeForbidden, "AccessDenied: " + key));
  }
  if (!stored) return StorageError(res, stored.error());
  res.Status = 200;
  // The tag is the first 32 hex digits of the body's SHA-256, in the double quotes that HTTP
  // requires. It is as long as an MD5 tag but is not one, so clients must not compare it with an
  // MD5 sum.
  std::string etag = Sha256Hex(req.Body).substr(0, 32);
  etag.insert(etag.begin(), '"');
  etag.push_back('"');
  res.SetHeader("ETag", etag);
}

// Has no staging check, unlike the upload: device routes also sign GET addresses for published
// archives.
void HandleStorageGet(App& app, const Request& req, Response& res) {
  const std::string& key = req.Rest;
  if (!IsValidObjectKey(key)) {
    return StorageError(res, Refuse(400, kCodeBadRequest, "InvalidObjectName: " + key));
  }
  if (auto st = app.objects.Verify("GET", key, ParseQuery(req.Target)); !st) {
    return StorageError(res, st.error());
  }
  auto path = app.objects.PathOf(key);
  std::error_code ec;
  // The error_code form does not throw for a missing file. The result is tested together with the
  // opened stream below, and either failure answers 404.
  auto size = std::filesystem::file_size(path, ec);
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (ec || !*file) return StorageError(res, Refuse(404, kCodeNotFound, "NoSuchKey: " + key));
  res.ContentType = "application/octet-stream";
  // The file is shared and not read here, so it can be sent after the handler has returned. The
  // size was taken beforehand.
  res.File = FileBody{std::move(file), static_cast<uint64_t>(size)};
}

}  // namespace

void RegisterFileRoutes(App& app) {
  auto& http = app.routes;

  http.Post("/api/file/sign_url",
            Guard([&app](const Request& req, Response& res) { HandleSign(app, req, res); }));

  // Multipart uploads run in order: this call gives the uploadId, sign_url is called for each
  // part, the parts are PUT to storage, then complete_multipart joins them. The same s3Key must be
  // sent each time.
  http.Post("/api/file/init_multipart", Guard([&app](const Request& req, Response& res) {
              if (!RequireUser(app, req, res)) return;
              auto body = ParseBody(req);
              if (!body) return ReplyError(res, body.error());
              auto key = StagingKey(*body, res);
              if (!key) return;
              auto id = app.objects.InitMultipart(*key);
              if (!id) return ReplyError(res, id.error());
              ReplyData(req, res, {{"uploadId", *id}});
            }));

  http.Post(
      "/api/file/complete_multipart", Guard([&app](const Request& req, Response& res) {
        if (!RequireUser(app, req, res)) return;
        auto body = ParseBody(req);
        if (!body) return ReplyError(res, body.error());
        auto key = StagingKey(*body, res);
        if (!key) return;
        // The key comes from this request again, so it is passed along with the upload id for the
        // store to check.
        auto st = app.objects.CompleteMultipart(StringMember(*body, "uploadId"), *key);
        if (!st) return ReplyError(res, st.error());
        // The reply is a signed address for reading the joined object, not for another upload.
        ReplyData(req, res, {{"url", app.objects.Presign(app.url, "GET", *key, kUploadURLTTL)}});
      }));

  http.Put("/storage/*",
           Guard([&app](const Request& req, Response& res) { HandleStoragePut(app, req, res); }));
  http.Get("/storage/*",
           Guard([&app](const Request& req, Response& res) { HandleStorageGet(app, req, res); }));
}

}  // namespace hivekit::registryserver::internal
