/*
 * Computes SHA-256 digests and writes them as "sha256-" followed by lower-case hex. Integrity
 * hashes bytes already in memory, IntegrityHasher takes them piece by piece, and IntegrityOfFile
 * feeds a file through such a hasher block by block. They share FormatDigest, so equal content
 * gives equal text whichever way it was read.
 */
#include <openssl/evp.h>

#include <vector>

#include "platform/file.hpp"
#include "platform/syserror.hpp"
#include "tarx/internal.hpp"
#include "tarx/tarx.hpp"

namespace hivekit::tarx {

namespace {

constexpr std::string_view kPrefix = "sha256-";
constexpr size_t kReadBlock = 1 << 20;

// The 32 bytes of a SHA-256 digest give 7 + 64 = 71 characters; a byte 0x3f becomes "3", then "f".
std::string FormatDigest(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kPrefix);
  out.reserve(kPrefix.size() + 2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace

struct IntegrityHasher::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  State() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~State() { EVP_MD_CTX_free(ctx); }
  // The state owns its context, and a copy would free it a second time.
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

IntegrityHasher::IntegrityHasher() : state_(std::make_unique<State>()) {}
IntegrityHasher::~IntegrityHasher() = default;
IntegrityHasher::IntegrityHasher(IntegrityHasher&&) noexcept = default;
IntegrityHasher& IntegrityHasher::operator=(IntegrityHasher&&) noexcept = default;

void IntegrityHasher::Update(std::string_view bytes) {
  // Moving from a hasher leaves it without state; a new one makes it usable again.
  if (!state_) state_ = std::make_unique<State>();
  EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::string IntegrityHasher::Finish() {
  if (!state_) state_ = std::make_unique<State>();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, digest, &len);
  // A finished context takes no more data until it is initialised again, so this readies the
  // hasher for the next input.
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
  return FormatDigest(digest, len);
}

std::string Integrity(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return FormatDigest(digest, len);
}

Result<std::string> IntegrityOfFile(const std::filesystem::path& file) {
  auto fd = platform::OpenFileToRead(file);
  if (!fd) return Wrap("open " + file.string(), fd.error());
  platform::AdviseSequential(*fd);
  IntegrityHasher hasher;
  std::vector<char> buf(kReadBlock);
  for (;;) {
    auto n = platform::ReadSome(*fd, buf.data(), buf.size());
    if (!n) return Fail(platform::PathError("read", file, platform::ErrnoOf(n.error())));
    if (*n == 0) break;
    // A read may return less than a full block, so just the `*n` bytes received are hashed.
    hasher.Update(std::string_view(buf.data(), *n));
  }
  return hasher.Finish();
}

}  // namespace hivekit::tarx
