/*
 * Keeps objects as plain files and signs and checks the URLs that reach them. Presign and Verify
 * both build their text through SignedText, so a request passes when its method, key, expiry,
 * upload id and part match what was signed. A multipart upload runs InitMultipart, then PutPart
 * for each part, then CompleteMultipart, and CheckUpload ties the later steps to the key given at
 * the start. The mutex guards the map of open uploads; file work runs outside it.
 */
#include "registry-server/storage.hpp"

#include <algorithm>
#include <fstream>
#include <vector>

#include "fsx/fsx.hpp"
#include "registry-server/store.hpp"
#include "registry-server/util.hpp"

namespace hivekit::registryserver {
namespace {

namespace fs = std::filesystem;

// Ends each field with a newline, even an empty one, so neighbours cannot run together: upload id
// "a1" with part "2" signs differently from "a" with "12".
std::string SignedText(std::string_view method, std::string_view key, std::string_view expires,
                       std::string_view upload_id, std::string_view part) {
  std::string text;
  for (auto piece : {method, key, expires, upload_id, part}) {
    text.append(piece);
    text.push_back('\n');
  }
  return text;
}

std::string Param(const std::map<std::string, std::string>& query, const std::string& key) {
  auto it = query.find(key);
  return it == query.end() ? "" : it->second;
}

Error Denied(std::string message) { return Refuse(403, kCodeForbidden, std::move(message)); }

}  // namespace

ObjectStore::ObjectStore(const fs::path& data_dir, std::string signing_key)
    : objects_(data_dir / "objects"),
      multipart_(data_dir / "multipart"),
      signing_key_(std::move(signing_key)) {}

std::string ObjectStore::Presign(std::string_view base_url, std::string_view method,
                                 std::string_view key, std::chrono::seconds ttl,
                                 std::string_view upload_id, int part) const {
  std::string expires = std::to_string(NowMillis() / 1000 + ttl.count());
  // Part 0 is signed as an empty string, which is also what Verify reads when partNumber is absent
  // from the query.
  std::string part_text = part > 0 ? std::to_string(part) : "";
  std::string url = std::string(base_url) + "/storage/" + std::string(key) + "?";
  if (!upload_id.empty()) {
    url += "uploadId=" + UrlEncode(upload_id) + "&partNumber=" + part_text + "&";
  }
  url += "X-Hk-Expires=" + expires + "&X-Hk-Signature=" +
         HmacSha256Hex(signing_key_, SignedText(method, key, expires, upload_id, part_text));
  return url;
}

Status ObjectStore::Verify(std::string_view method, std::string_view key,
                           const std::map<std::string, std::string>& query) const {
  std::string expires = Param(query, "X-Hk-Expires");
  std::string signature = Param(query, "X-Hk-Signature");
  if (expires.empty() || signature.empty()) {
    return std::unexpected(Denied("AccessDenied: 缺少签名"));
  }
  // At most 12 digits keeps stoll from overflowing, and the digit check must come before it. A URL
  // still works during its expiry second.
  if (expires.size() > 12 || !std::all_of(expires.begin(), expires.end(), ::isdigit) ||
      std::stoll(expires) < NowMillis() / 1000) {
    return std::unexpected(Denied("AccessDenied: 签名已过期"));
  }
  std::string want = HmacSha256Hex(
      signing_key_,
      SignedText(method, key, expires, Param(query, "uploadId"), Param(query, "partNumber")));
  // Constant-time comparison keeps the response time from showing how much of the signature
  // matched.
  if (!ConstantTimeEquals(want, signature)) {
    return std::unexpected(Denied("SignatureDoesNotMatch: 签名不匹配"));
  }
  return {};
}

fs::path ObjectStore::PathOf(std::string_view key) const { return objects_ / std::string(key); }

bool ObjectStore::Exists(std::string_view key) const {
  std::error_code ec;
  return fs::is_regular_file(PathOf(key), ec);
}

Status ObjectStore::Put(std::string_view key, std::string_view bytes) {
  if (auto st = fsx::AtomicWriteText(PathOf(key), bytes); !st) {
    return Wrap("write object " + std::string(key), st.error());
  }
  return {};
}

Status ObjectStore::Move(std::string_view from, std::string_view to) {
  fs::path dst = PathOf(to);
  std::error_code ec;
  fs::create_directories(dst.parent_path(), ec);
  // Overwrites ec, so a failed directory creation shows up here as a failed rename.
  fs::rename(PathOf(from), dst, ec);
  if (ec) return Fail("move object " + std::string(from) + ": " + ec.message());
  return {};
}

Status ObjectStore::Remove(std::string_view key) {
  std::error_code ec;
  // Removing a missing file sets no error, so removing an absent object succeeds.
  fs::remove(PathOf(key), ec);
  if (ec) return Fail("remove object " + std::string(key) + ": " + ec.message());
  return {};
}

Result<std::string> ObjectStore::InitMultipart(std::string_view key) {
  std::string id = RandomHex(16);
  std::error_code ec;
  fs::create_directories(multipart_ / id, ec);
  if (ec) return Fail("mkdir " + (multipart_ / id).string() + ": " + ec.message());
  std::lock_guard lock(mu_);
  // Upload ids live in memory alone; after a restart CheckUpload answers 404 for them.
  uploads_[id] = std::string(key);
  return id;
}

Status ObjectStore::CheckUpload(std::string_view upload_id, std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = uploads_.find(upload_id);
  if (it == uploads_.end() || it->second != key) {
    return std::unexpected(Refuse(404, kCodeNotFound, "NoSuchUpload: 分片上传不存在"));
  }
  return {};
}

Status ObjectStore::PutPart(std::string_view upload_id, std::string_view key, int part,
                            std::string_view bytes) {
  HK_TRY(CheckUpload(upload_id, key));
  fs::path path = multipart_ / std::string(upload_id) / std::to_string(part);
  if (auto st = fsx::AtomicWriteText(path, bytes); !st) {
    return Wrap("write part " + std::to_string(part), st.error());
  }
  return {};
}

Status ObjectStore::CompleteMultipart(std::string_view upload_id, std::string_view key) {
  HK_TRY(CheckUpload(upload_id, key));
  fs::path dir = multipart_ / std::string(upload_id);
  std::vector<int> parts;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // Takes names of one to five digits, which stoi can hold, and skips other files in the
    // directory.
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit) && name.size() < 6) {
      parts.push_back(std::stoi(name));
    }
  }
  std::sort(parts.begin(), parts.end());
  if (parts.empty()) {
    return std::unexpected(Refuse(400, kCodeBadRequest, "InvalidPart: 没有已上传的分片"));
  }
  // Directory order is unspecified, hence the sort; after it, entry i must be part i + 1. Parts 1,
  // 2, 4 stop at i = 2 and report part 3 missing.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] != static_cast<int>(i + 1)) {
      return std::unexpected(
          Refuse(400, kCodeBadRequest, "InvalidPart: 缺少分片 " + std::to_string(i + 1)));
    }
  }
  fs::path dst = PathOf(key);
  fs::create_directories(dst.parent_path(), ec);
  // Joining happens in a temporary file beside the target, so the final rename stays within one
  // directory and readers don't see a half-joined object.
  fs::path tmp = dst;
  tmp += ".part-" + RandomHex(6);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    int64_t total = 0;
    for (int n : parts) {
      fs::path part = dir / std::to_string(n);
      auto size = static_cast<int64_t>(fs::file_size(part, ec));
      total += size;
      // Streaming an empty rdbuf sets failbit on out, so an empty part would look like a write
      // failure. Past the size limit, copying stops.
      if (size == 0 || total > kMaxObjectBytes) continue;
      std::ifstream in(part, std::ios::binary);
      out << in.rdbuf();
    }
    if (!out || total > kMaxObjectBytes) {
      out.close();
      fs::remove(tmp, ec);
      return std::unexpected(Refuse(400, kCodeBadRequest, "EntityTooLarge: 对象过大或写入失败"));
    }
  }
  fs::rename(tmp, dst, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return Fail("complete multipart: " + ec.message());
  }
  // Parts are deleted once the object is in place.
  fs::remove_all(dir, ec);
  std::lock_guard lock(mu_);
  uploads_.erase(std::string(upload_id));
  return {};
}

}  // namespace hivekit::registryserver
