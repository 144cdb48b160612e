// The catalogue for users and workers: list, detail, download and publish.

#include <algorithm>
#include <fstream>
#include <memory>

#include "base/strings.hpp"
#include "registry-server/app.hpp"
#include "registry-server/catalog.hpp"
#include "registry-server/util.hpp"

namespace hivekit::registryserver::internal {
namespace {

using json = nlohmann::json;

// Worker downloads are sent on to storage with a short-lived signed address,
// the way object storage serves large files.
constexpr std::chrono::seconds kDownloadURLTTL{300};

// A missing key or a value that is no array gives an empty list. Other elements than strings are
// skipped and repeats dropped, keeping the first: ["a", "b", "a", 1] gives "a", "b".
std::vector<std::string> StringList(const json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string() && std::find(out.begin(), out.end(), v.get<std::string>()) == out.end()) {
      out.push_back(v.get<std::string>());
    }
  }
  return out;
}

// Reads the publish body into a request, checking what must hold before any
// file is touched.
Result<PublishRequest> ReadPublish(const json& body, std::string* object_key) {
  auto bad = [](std::string msg) { return Fail(Refuse(400, kCodeBadRequest, std::move(msg))); };
  auto meta = body.find("metadata");
  if (meta == body.end() || !meta->is_object()) return bad("metadata 必须是 JSON 对象");
  PublishRequest p;
  // Trimmed before the checks, so the name and version that are validated are the very ones stored
  // in the request.
  p.Name = std::string(TrimSpace(StringMember(*meta, "name")));
  p.Version = std::string(TrimSpace(StringMember(*meta, "version")));
  if (!IsValidResourceName(p.Name)) return bad("资源名无效: \"" + p.Name + "\"");
  if (!IsValidVersion(p.Version)) return bad("版本号无效: \"" + p.Version + "\"");
  std::string type = StringMember(*meta, "type");
  // The cast matters because toupper is undefined for negative values, which a plain char can hold
  // for bytes beyond ASCII. "skill" becomes "SKILL", the same as the default for a missing type.
  for (auto& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  p.Type = type.empty() ? "SKILL" : type;
  p.Description = StringMember(*meta, "description");
  p.Category = StringMember(*meta, "category");
  // Takes both forms, an object with a "name" and a plain string; another kind of value leaves the
  // author empty instead of failing the publish.
  if (auto author = meta->find("author"); author != meta->end()) {
    p.AuthorName = author->is_object() ? StringMember(*author, "name")
                                       : (author->is_string() ? author->get<std::string>() : "");
  }
  p.OriginUrl = StringMember(*meta, "repository");
  // The home page stands in only when no repository is given.
  if (p.OriginUrl.empty()) p.OriginUrl = StringMember(*meta, "homepage");
  p.Tags = StringList(*meta, "tags");
  // Keywords join the tags without repeats, tags first: tags a, b with keywords b, c give a, b, c.
  for (auto& k : StringList(*meta, "keywords")) {
    if (std::find(p.Tags.begin(), p.Tags.end(), k) == p.Tags.end()) p.Tags.push_back(k);
  }
  auto notes = body.find("releaseNotes");
  // Null counts as absent. Otherwise one element that is not a string refuses the whole publish,
  // unlike tags, where such elements are dropped; the conversion below therefore cannot throw.
  if (notes != body.end() && !notes->is_null()) {
    if (!notes->is_array() ||
        std::any_of(notes->begin(), notes->end(), [](const json& n) { return !n.is_string(); })) {
      return bad("releaseNotes 必须是字符串数组");
    }
    p.ReleaseNotes = notes->get<std::vector<std::string>>();
  }
  *object_key = StringMember(body, "objectKey");
  // The object is moved away when it is published, so a key outside the staging area is refused
  // here; otherwise a request could name an object that is already in use elsewhere and have it
  // moved.
  if (!IsValidObjectKey(*object_key) || !StartsWith(*object_key, kStagingPrefix)) {
    return bad("objectKey 无效: \"" + *object_key + "\"");
  }
  return p;
}

// Checks run from cheap to costly: the user, the body, the object's existence, its size, its first
// bytes, and then the digest over the whole file. Each failure replies and returns before the
// store is called, so a refused package stays where it was uploaded.
void HandlePublish(App& app, const Request& req, Response& res) {
  auto user = RequireUser(app, req, res);
  if (!user) return;
  auto body = ParseBody(req);
  if (!body) return ReplyError(res, body.error());
  std::string key;
  auto request = ReadPublish(*body, &key);
  if (!request) return ReplyError(res, request.error());
  if (!app.objects.Exists(key)) {
    return ReplyError(res, Refuse(404, kCodeNotFound, "objectKey 对应的对象不存在: " + key));
  }
  auto path = app.objects.PathOf(key);
  std::error_code ec;
  // On failure file_size returns the largest unsigned value, which the cast turns into -1. That
  // would pass the size limit, so `ec` has to be tested too.
  auto size = static_cast<int64_t>(std::filesystem::file_size(path, ec));
  if (ec || size > kMaxObjectBytes) {
    return ReplyError(res, Refuse(400, kCodeBadRequest, "包文件过大或不可读"));
  }
  // Zeroed so that bytes a short or unreadable file does not supply match neither signature.
  char magic[4] = {};
  std::ifstream(path, std::ios::binary).read(magic, sizeof magic);
  // The format is taken from the content, whatever the key is called. ServeArchive later goes by
  // the ending of the stored key to choose the content type and file name.
  if (std::string_view(magic, 4) == std::string_view("PK\x03\x04", 4)) {
    request->Extension = "zip";
  } else if (static_cast<unsigned char>(magic[0]) == 0x1f &&
             static_cast<unsigned char>(magic[1]) == 0x8b) {
    request->Extension = "tgz";
  } else {
    return ReplyError(res, Refuse(400, kCodeBadRequest, "包格式无效(既非 zip 也非 tar.gz)"));
  }
  // Hashed while the file is still at its staging path, because `path` no longer leads to it after
  // the move.
  auto digest = Sha256FileHex(path);
  if (!digest) return ReplyError(res, digest.error());
  request->Integrity = "sha256-" + *digest;
  request->Size = size;

  // The store is handed the move as a callback and passes it the final key, so this handler does
  // not decide where the archive ends up.
  auto published = app.store.Publish(*request, *user, [&](const std::string& final_key) {
    return app.objects.Move(key, final_key);
  });
  if (!published) return ReplyError(res, published.error());
  const auto& [version, event] = *published;
  // Announced only after Publish has succeeded, so subscribers are not told of a version that was
  // refused.
  app.hub.Send("", {FormatEvent(std::to_string(event.Id), "skill", event.ToJson().dump()), true});
  ReplyData(req, res,
            {{"name", request->Name},
             {"version", version.Version},
             {"integrity", version.Integrity},
             {"publishedAt", version.PublishedAt}});
}

}  // namespace

// Gives the digest a test wants reported in place of the real one. An empty result means no such
// fault applies, and ServeArchive then falls back to the version's own digest.
std::optional<std::string> IntegrityFault(App& app, const Request& req) {
  if (!app.opts.TestControl) return std::nullopt;
  auto fault = app.faults.Take(req.Method, req.Path, {"integrity"});
  if (!fault) return std::nullopt;
  return fault->Integrity;
}

// When this returns nothing, the error reply is already in `res` and the caller just returns. The
// detail routes pass true for `json_operation` and the download routes false, which is handed on
// to ReplyError.
std::optional<Resource> LookupResource(App& app, const Request& req, Response& res,
                                       bool json_operation) {
  std::string name = std::string(TrimSpace(req.Param("name")));
  if (name.empty()) {
    ReplyError(res, Refuse(400, kCodeBadRequest, "缺少参数 name"), json_operation);
    return std::nullopt;
  }
  auto r = app.store.FindResource(name);
  if (!r) ReplyError(res, Refuse(404, kCodeNotFound, "资源不存在: " + name), json_operation);
  return r;
}

std::optional<VersionRecord> LookupVersion(const Resource& r, const Request& req, Response& res,
                                           bool json_operation) {
  std::string wanted = std::string(TrimSpace(req.Param("version")));
  // Without a version, or with blanks only, the latest one is meant. The pointer is null when
  // there is no match, and the message then names "latest" or the version asked for.
  const VersionRecord* v = wanted.empty() ? r.Latest() : r.Find(wanted);
  if (v == nullptr) {
    ReplyError(res,
               Refuse(404, kCodeNotFound,
                      "版本不存在: " + r.Name + "@" + (wanted.empty() ? "latest" : wanted)),
               json_operation);
    return std::nullopt;
  }
  // Copied out, so the result does not depend on how long `r` lives.
  return *v;
}

void ServeArchive(App& app, const Request& req, Response& res, const Resource& resource,
                  const VersionRecord& version) {
  auto path = app.objects.PathOf(version.ObjectKey);
  std::error_code ec;
  // Size and stream are both checked before a header is set, so a missing file becomes a plain 404
  // instead of a download that breaks off. The size taken here is the Content-Length the network
  // thread announces.
  auto size = std::filesystem::file_size(path, ec);
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (ec || !*file) {
    return ReplyError(res, Refuse(404, kCodeNotFound, "包文件缺失: " + resource.Name), false);
  }
  bool zip = EndsWith(version.ObjectKey, ".zip");
  res.SetHeader("X-Integrity", IntegrityFault(app, req).value_or(version.Integrity));
  res.SetHeader("Content-Disposition", "attachment; filename=\"" + resource.Name + "-" +
                                           version.Version + (zip ? ".zip" : ".tgz") + "\"");
  FileBody body{std::move(file), static_cast<uint64_t>(size)};
  // The trickle fault slows the reply through the piece size and the pause: a Chunk of 1000 with a
  // DelayMs of 50 sends at most 1000 bytes after each 50 ms wait.
  if (app.opts.TestControl) {
    if (auto trickle = app.faults.Take(req.Method, req.Path, {"trickle"})) {
      body.Piece = static_cast<size_t>(trickle->Chunk);
      body.Pause = std::chrono::milliseconds(trickle->DelayMs);
    }
  }
  res.ContentType = zip ? "application/zip" : "application/gzip";
  // No content has been read yet; the network thread has the pieces read after the route returns.
  // The count below therefore tallies downloads begun, not completed.
  res.File = std::move(body);
  // A counter that could not be saved does not stop the download.
  (void)app.store.CountDownload(resource.Name);
}

// The handlers keep a reference to `app`, which must outlive the routes. The two families share
// their lookups but differ in access: the /api reads pass on the reader's Viewer, while the
// /worker ones require a worker and pass none.
void RegisterCatalogRoutes(App& app) {
  auto& http = app.routes;

  http.Get("/api/skill/list", Guard([&app](const Request& req, Response& res) {
             auto reader = RequireReader(app, req, res);
             if (!reader) return;
             ReplyData(req, res,
                       ListVo(app.store.Resources(), FilterFromRequest(req), reader->Viewer));
           }));

  http.Get("/api/skill/detail", Guard([&app](const Request& req, Response& res) {
             auto reader = RequireReader(app, req, res);
             if (!reader) return;
             auto r = LookupResource(app, req, res, true);
             if (!r) return;
             // Asks for the same fault as the download does, so a test can falsify the digest in
             // the details, in the archive's header, or in both.
             ReplyData(req, res, DetailVo(*r, reader->Viewer, IntegrityFault(app, req)));
           }));

  http.Get("/api/skill/download", Guard([&app](const Request& req, Response& res) {
             auto reader = RequireReader(app, req, res);
             if (!reader) return;
             auto r = LookupResource(app, req, res, false);
             if (!r) return;
             auto v = LookupVersion(*r, req, res, false);
             if (!v) return;
             ServeArchive(app, req, res, *r, *v);
           }));

  http.Post("/api/skill/publish",
            Guard([&app](const Request& req, Response& res) { HandlePublish(app, req, res); }));

  http.Get("/worker/skill/list", Guard([&app](const Request& req, Response& res) {
             if (!RequireWorker(app, req, res)) return;
             ReplyData(req, res,
                       ListVo(app.store.Resources(), FilterFromRequest(req), std::nullopt));
           }));

  http.Get("/worker/skill/detail", Guard([&app](const Request& req, Response& res) {
             if (!RequireWorker(app, req, res)) return;
             auto r = LookupResource(app, req, res, true);
             if (!r) return;
             ReplyData(req, res, DetailVo(*r, std::nullopt, IntegrityFault(app, req)));
           }));

  http.Get("/worker/skill/download", Guard([&app](const Request& req, Response& res) {
             if (!RequireWorker(app, req, res)) return;
             auto r = LookupResource(app, req, res, false);
             if (!r) return;
             auto v = LookupVersion(*r, req, res, false);
             if (!v) return;
             (void)app.store.CountDownload(r->Name);
             // Counted before this point because the archive is then fetched from the signed
             // address, not through this handler. The address is good for 300 seconds and for GET
             // on this one key.
             res.Redirect(app.objects.Presign(app.url, "GET", v->ObjectKey, kDownloadURLTTL));
           }));
}

}  // namespace hivekit::registryserver::internal
