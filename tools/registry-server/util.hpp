// Small helpers of the registry server: digests, random tokens, clock, URL and
// HTML text handling, name rules and version order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace hivekit::registryserver {

// Milliseconds since 1970-01-01 UTC.
int64_t NowMillis();

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);
// SHA-256 of a file's content, read in chunks.
Result<std::string> Sha256FileHex(const std::filesystem::path& path);
// HMAC-SHA-256 of `message` under `key`, as lowercase hexadecimal digits.
std::string HmacSha256Hex(std::string_view key, std::string_view message);
// `bytes` bytes from the system's cryptographic random source as hexadecimal digits.
std::string RandomHex(size_t bytes);
// Compares two strings in time independent of where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// Percent-decoding of one query component ("+" is a blank) or, with
// `plus_is_blank` false, of a path.
std::string UrlDecode(std::string_view text, bool plus_is_blank = true);
// Percent-encoding of one query value (unreserved characters kept).
std::string UrlEncode(std::string_view text);
// The query of a URL or of a bare "a=1&b=2" text, decoded; the first value of a key wins.
std::map<std::string, std::string> ParseQuery(std::string_view url_or_query);
// Adds the pairs of a bare "a=1&b=2" text (a query or a form body), decoded, to
// `out`, keeping values already there.
void AddQueryPairs(std::string_view text, std::map<std::string, std::string>* out);
// The scheme, host and port of an absolute URL ("http://h:1"), lower-cased; empty when none.
std::string OriginOf(std::string_view url);
// Text safe inside HTML element content and attribute values.
std::string HtmlEscape(std::string_view text);

// A resource name: one plain path element of letters, digits, ".", "_" and "-",
// beginning with a letter or digit, at most 128 characters.
bool IsValidResourceName(std::string_view name);
// A version: one plain path element of letters, digits, ".", "_", "+" and "-",
// beginning with a letter or digit, at most 64 characters.
bool IsValidVersion(std::string_view version);
// An object-storage key: "/"-separated elements of letters, digits, ".", "_" and
// "-", none empty, "." or "..", at most 512 characters.
bool IsValidObjectKey(std::string_view key);

// Orders versions by their numeric "major.minor.patch" parts, a release above its
// pre-releases, then by text. Negative, zero or positive like strcmp.
int CompareVersions(std::string_view a, std::string_view b);

// "uploadId" -> "upload_id": the key style of replies to clients that do not ask
// for camel case.
std::string SnakeCase(std::string_view key);

}  // namespace hivekit::registryserver
