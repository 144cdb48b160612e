// SHA-256 (FIPS 180-4) of a short text, for digests on the everyday command
// paths: OpenSSL's digests start its whole provider machinery (configuration
// file, error strings, algorithm tables) before the first byte is hashed, which
// costs a small command more than all its own work. Bulk hashing (archives,
// downloads) stays with OpenSSL, whose code uses the CPU's SHA extensions.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace hivekit {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of `bytes`.
Sha256Digest Sha256(std::string_view bytes);

}  // namespace hivekit
