// Where the daemon listens, and who may be at either end.

#include <openssl/evp.h>

#include <charconv>

#include "base/strings.hpp"
#include "daemon/ipc/ipc.hpp"
#include "platform/home.hpp"

namespace hivekit::daemon::ipc {

namespace fs = std::filesystem;

std::string PipeKey(std::string_view home) {
  // ASCII letters alone are folded; homes that differ in the case of other letters get different
  // keys.
  std::string lowered = ToLowerAscii(home);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(lowered.data(), lowered.size(), digest, &len, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (int i = 0; i < 8; ++i) {
    // High half first, so the byte 0x3f becomes "3f"; eight bytes make the 16 digits.
    key += kHex[digest[i] >> 4];
    key += kHex[digest[i] & 0xf];
  }
  return key;
}

Result<std::string> PipeName() {
  HK_TRY_ASSIGN(fs::path home, platform::HomeDir());
  return std::string(R"(\\.\pipe\hivekit-daemon-)") + PipeKey(home.string());
}

// Computes the paths without creating anything: Server::Start makes the folder, and Call checks it
// when Fallback is set. Both ends must pass the same home and uid, or they will not meet.
Endpoint ResolveEndpoint(const fs::path& home, platform::Uid uid, const fs::path& tmp_root) {
  Endpoint e;
  e.Dir = home / ".hivekit" / "run";
  e.Path = e.Dir / "daemon.sock";
  // A path exactly at the limit still fits; one unit longer takes the fallback.
  if (e.Path.native().size() <= platform::MaxSocketPathLength()) return e;
  // A deep home cannot hold the socket; a per-user folder under the temporary
  // folder can, named after the home so that each home meets its own daemon.
  e.Dir = tmp_root / ("hivekit-" + std::to_string(uid));
  e.Path = e.Dir / ("hivekit-daemon-" + PipeKey(home.string()) + ".sock");
  e.Fallback = true;
  return e;
}

Result<Endpoint> DefaultEndpoint() {
  HK_TRY_ASSIGN(fs::path home, platform::HomeDir());
  return ResolveEndpoint(home, platform::EffectiveUid());
}

std::optional<std::string> UserSidArg(std::span<const std::string> args) {
  return OptionArg(args, "--user-sid");
}

std::optional<platform::Uid> UserUidArg(std::span<const std::string> args) {
  auto sid = UserSidArg(args);
  if (!sid) return std::nullopt;
  platform::Uid uid = 0;
  const char* end = sid->data() + sid->size();
  auto [ptr, ec] = std::from_chars(sid->data(), end, uid);
  // The whole value must be a number in range: "1000" gives 1000, while "1000x" stops at the x and
  // gives nullopt, as does a value too large for the type.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return uid;
}

PeerUidReader SystemPeerUid() {
  return [](const platform::LocalStream& s) { return s.PeerUid(); };
}

}  // namespace hivekit::daemon::ipc
