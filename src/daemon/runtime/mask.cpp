#include <algorithm>
#include <deque>
#include <mutex>
#include <string>

#include "base/strings.hpp"
#include "daemon/runtime/runtime.hpp"

// A hand-written scanner rather than a regular expression: std::regex recurses
// once per character of a run, so one long word in a log line (a base64 blob in
// a server reply) could exhaust the stack of the daemon's thread.

namespace hivekit::daemon::runtime {

namespace {

constexpr std::string_view kMask = "****";

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool IsWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsKeyChar(char c) { return IsWord(c) || c == '-'; }

enum class Kind { kNone, kToken, kAuthorization, kCookie, kSession };

Kind KindOf(std::string_view key) {
  std::string k = ToLowerAscii(key);
  if (EndsWith(k, "token")) return Kind::kToken;
  if (k == "authorization" || k == "proxy-authorization") return Kind::kAuthorization;
  if (k == "cookie" || k == "set-cookie") return Kind::kCookie;
  if (k == "session" || k == "sessionid") return Kind::kSession;
  return Kind::kNone;
}

// Skips an optional quote, escaped or not (JSON, or JSON inside a string).
size_t SkipQuote(std::string_view s, size_t i) {
  if (i < s.size() && s[i] == '"') return i + 1;
  if (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == '"') return i + 2;
  return i;
}

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

// A value that ends at a blank, a quote or an escaped quote, or at one of `stop`.
size_t ValueEnd(std::string_view s, size_t i, std::string_view stop = {}) {
  while (i < s.size()) {
    char c = s[i];
    if (IsBlank(c) || c == '"' || stop.find(c) != std::string_view::npos) break;
    if (c == '\\' && i + 1 < s.size() && s[i + 1] == '"') break;
    ++i;
  }
  return i;
}

// Where the secret after an authorization key ends: a scheme word, blanks and
// the credential go together, so neither part stays readable.
size_t AuthorizationEnd(std::string_view s, size_t i) {
  size_t end = ValueEnd(s, i);
  size_t j = end;
  bool scheme = end > i && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z'));
  while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
  if (scheme && j > end && j < s.size()) {
    size_t credential = ValueEnd(s, j);
    if (credential > j) return credential;
  }
  return end;
}

// Every name=value pair of a cookie header: "a=b; c=d".
size_t CookieEnd(std::string_view s, size_t i) {
  size_t end = ValueEnd(s, i, ";");
  if (end == i) return i;
  while (end < s.size() && s[end] == ';') {
    size_t j = end + 1;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
    size_t next = ValueEnd(s, j, ";");
    if (next == j) break;
    end = next;
  }
  return end;
}

std::string MaskKeys(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    // A query parameter: "?token=..." / "&refresh_token=...", masked up to "&".
    if ((c == '?' || c == '&') && i + 1 < s.size() && IsKeyChar(s[i + 1])) {
      size_t k = i + 1;
      while (k < s.size() && IsKeyChar(s[k])) ++k;
      if (k < s.size() && s[k] == '=' && KindOf(s.substr(i + 1, k - i - 1)) == Kind::kToken) {
        size_t end = ValueEnd(s, k + 1, "&");
        if (end > k + 1) {
          out.append(s.substr(i, k + 1 - i)).append(kMask);
          i = end;
          continue;
        }
      }
    }
    if (!IsKeyChar(c) || (i > 0 && IsKeyChar(s[i - 1]))) {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t k = i;
    while (k < s.size() && IsKeyChar(s[k])) ++k;
    Kind kind = KindOf(s.substr(i, k - i));
    size_t v = kind == Kind::kNone ? k : SkipBlanks(s, SkipQuote(s, k));
    if (kind == Kind::kNone || v >= s.size() || (s[v] != ':' && s[v] != '=')) {
      out.append(s.substr(i, k - i));
      i = k;
      continue;
    }
    v = SkipQuote(s, SkipBlanks(s, v + 1));
    size_t end = kind == Kind::kAuthorization ? AuthorizationEnd(s, v)
                 : kind == Kind::kCookie      ? CookieEnd(s, v)
                 : kind == Kind::kSession     ? ValueEnd(s, v, ";&")
                                              : ValueEnd(s, v);
    if (end == v) {
      out.append(s.substr(i, v - i));
      i = v;
      continue;
    }
    out.append(s.substr(i, v - i)).append(kMask);
    i = end;
  }
  return out;
}

struct Secrets {
  std::mutex mu;
  std::deque<std::string> values;
};

Secrets& KnownSecrets() {
  static Secrets* secrets = new Secrets();
  return *secrets;
}

// Rotation keeps adding tokens for as long as the daemon runs; the ones that
// can still appear in a line are the last few.
constexpr size_t kKeptSecrets = 16;
constexpr size_t kMinSecretLength = 8;

}  // namespace

void RegisterSecret(std::string_view secret) {
  if (secret.size() < kMinSecretLength) return;
  auto& known = KnownSecrets();
  std::lock_guard lock(known.mu);
  if (std::find(known.values.begin(), known.values.end(), secret) != known.values.end()) return;
  known.values.emplace_back(secret);
  while (known.values.size() > kKeptSecrets) known.values.pop_front();
}

std::string MaskSecrets(std::string_view text) {
  std::string out = MaskKeys(text);
  auto& known = KnownSecrets();
  std::lock_guard lock(known.mu);
  for (const auto& secret : known.values) {
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at)) {
      out.replace(at, secret.size(), kMask);
      at += kMask.size();
    }
  }
  return out;
}

}  // namespace hivekit::daemon::runtime
