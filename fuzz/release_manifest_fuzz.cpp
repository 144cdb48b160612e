// libFuzzer target for the release manifest reader (latest.json): any text is
// decoded or refused without a crash, and an asset that passes the checks is
// one that may be downloaded: this platform's name, a 64-digit hexadecimal
// digest, a size not below 0, under a release version.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "selfupdate/selfupdate.hpp"

namespace su = hivekit::selfupdate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto manifest = su::internal::DecodeReleaseManifest(body);
  if (!manifest) return 0;
  if (!su::IsReleaseVersion(manifest->Version)) {
    fprintf(stderr, "release manifest fuzz: accepted a version that is not a release's\n");
    abort();
  }
  for (const auto& [key, asset] : manifest->Files) {
    if (!su::internal::ValidateAsset(asset)) continue;
    const bool hex = asset.Sha256.size() == 64 &&
                     asset.Sha256.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (asset.Name != su::kAssetName || !hex || asset.Size < 0) {
      fprintf(stderr, "release manifest fuzz: an asset passed the checks it should fail\n");
      abort();
    }
  }
  return 0;
}
