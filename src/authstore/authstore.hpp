// authstore: the stored login. One encrypted file in the home folder, shared
// with the organisation's other tools, so its place, record layout and cipher
// are fixed: the login record as compact JSON, PKCS#7-padded, AES-128-ECB with
// the credential key, Base64 on one line. The file and any folder made for it
// are owner-only, and every replacement is atomic. Every error text begins
// with "authstore: " and never carries the token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "serverapi/serverapi.hpp"

namespace hivekit::authstore {

// The login record the server hands out and the file holds.
using LarkLoginUser = serverapi::LarkLoginUser;

// Milliseconds since 1970-01-01 UTC, now.
std::int64_t NowMillis();
// False when the expiry is 0 (never); else whether `now_ms` is at or past it.
bool IsTokenExpired(const LarkLoginUser& user, std::int64_t now_ms = NowMillis());
// A token and a user id, and the token not expired.
bool IsValid(const LarkLoginUser& user, std::int64_t now_ms = NowMillis());

// Where the login lives, decided on every call: ~/.mav_auth_info, or
// ~/.mav_cli/test_auth_info when MAV_CLI_TEST selects the test server; "."
// stands in for an unknown home folder.
std::filesystem::path ActiveAuthFile();

// The 16-byte key: HIVEKIT_CREDENTIAL_KEY when set, else the build's.
// Fails when it is not 16 bytes long.
Result<std::string> CredentialKey();

// Writes the record to `path` (empty: the active file) through a 0600
// temporary file and a rename, creating missing folders 0700.
Status Save(const LarkLoginUser& user, const std::filesystem::path& path = {});
// The stored record; nullopt (no error) when there is no file. A file that
// cannot be read or decrypted is an error and is left as it is.
Result<std::optional<LarkLoginUser>> LoadStored(const std::filesystem::path& path = {});
// As LoadStored, and nullopt as well when the token is empty or expired.
Result<std::optional<LarkLoginUser>> Load(const std::filesystem::path& path = {});
// Removes the credential file at `path` (empty: the active file); true when a
// file was removed. A missing file is not an error.
Result<bool> Clear(const std::filesystem::path& path = {});

// The file content for `user` under the current key.
Result<std::string> EncryptJSON(const LarkLoginUser& user);
// A file content (surrounding blanks allowed) back into its record.
Result<LarkLoginUser> DecryptJSON(std::string_view text);

namespace internal {
// Standard Base64 with "=" padding, on one line.
std::string Base64Encode(std::string_view bytes);
// AES-128-ECB of whole 16-byte blocks, no padding added (tests craft bad padding).
Result<std::string> EncryptBlocks(std::string_view blocks, std::string_view key);
}  // namespace internal

}  // namespace hivekit::authstore
