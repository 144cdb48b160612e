// The server's own object storage: objects under <data>/objects/<key>, reached
// through pre-signed URLs (an expiry and an HMAC over method, key and part),
// with S3-style multipart uploads assembled from parts under <data>/multipart.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace hivekit::registryserver {

// Only staging keys may be written through pre-signed uploads; published
// packages live under their own prefix and are never overwritten that way.
inline constexpr std::string_view kStagingPrefix = "skill/staging/";
// The most bytes one object may hold.
inline constexpr int64_t kMaxObjectBytes = 512LL * 1024 * 1024;

class ObjectStore {
 public:
  ObjectStore(const std::filesystem::path& data_dir, std::string signing_key);

  // An absolute URL on `base_url` that allows `method` on `key` until `ttl`
  // from now; with an upload id and part number it allows that part only.
  std::string Presign(std::string_view base_url, std::string_view method, std::string_view key,
                      std::chrono::seconds ttl, std::string_view upload_id = {},
                      int part = 0) const;
  // Checks a pre-signed request: the query's expiry, part and signature.
  // Error payload: Refusal 403.
  Status Verify(std::string_view method, std::string_view key,
                const std::map<std::string, std::string>& query) const;

  // Where the object of a valid key lives.
  std::filesystem::path PathOf(std::string_view key) const;
  bool Exists(std::string_view key) const;
  // Writes (replaces) the object.
  Status Put(std::string_view key, std::string_view bytes);
  // Renames an object to another key.
  Status Move(std::string_view from, std::string_view to);
  Status Remove(std::string_view key);

  // A new upload id for `key`.
  Result<std::string> InitMultipart(std::string_view key);
  // Fails with a Refusal when the id is unknown or belongs to another key.
  Status CheckUpload(std::string_view upload_id, std::string_view key) const;
  Status PutPart(std::string_view upload_id, std::string_view key, int part,
                 std::string_view bytes);
  // Joins parts 1..N (which must all be there) into the object and forgets the upload.
  Status CompleteMultipart(std::string_view upload_id, std::string_view key);

 private:
  std::filesystem::path objects_;
  std::filesystem::path multipart_;
  std::string signing_key_;
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> uploads_;  // upload id -> key
};

}  // namespace hivekit::registryserver
