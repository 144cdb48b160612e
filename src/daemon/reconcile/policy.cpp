/*
 * Decides whether a version fits a policy and picks the version a policy asks for. Both public
 * functions trim the policy and test its forms in a fixed order: latest first, then exact, then
 * the ranges. For a range, ResolveTarget asks MatchesPolicy about each candidate and keeps the
 * greatest match. Nothing here holds state.
 */
#include <optional>
#include <string>
#include <string_view>

#include "base/strings.hpp"
#include "daemon/reconcile/internal.hpp"
#include "daemon/reconcile/reconcile.hpp"
#include "semver/semver.hpp"

namespace hivekit::daemon::reconcile {

namespace {

bool IsLatest(std::string_view trimmed) { return trimmed.empty() || trimmed == "latest"; }

// `accept(candidate, base)` decides once both versions parse; a text that
// does not parse on either side matches.
template <class Accept>
bool MatchesBase(std::string_view version, std::string_view base_text, Accept&& accept) {
  auto base = semver::ParseVersion(base_text);
  auto candidate = semver::ParseVersion(version);
  if (!base || !candidate) return true;
  // The lower bound is checked here, so accept only has to set the upper limit. For "^1.2.0",
  // 1.1.0 fails the bound, 1.9.0 passes both tests and 2.0.0 fails on the major number.
  return semver::CompareVersions(version, base_text) >= 0 && accept(*candidate, *base);
}

bool MatchesComparator(std::string_view version, std::string_view piece) {
  // The two-character operators must come first, because the search stops at the first prefix that
  // fits: with ">" in front, ">=1.0.0" would be read as ">" and "=1.0.0".
  static constexpr std::string_view kOps[] = {">=", "<=", ">", "<", "="};
  std::string_view op;
  for (std::string_view candidate : kOps) {
    if (piece.starts_with(candidate)) {
      op = candidate;
      break;
    }
  }
  // Without an operator, op is empty, the whole piece is the version and the last return tests for
  // equality.
  std::string_view want = TrimSpace(piece.substr(op.size()));
  if (!semver::ParseVersion(want)) return true;
  int c = semver::CompareVersions(version, want);
  if (op == ">=") return c >= 0;
  if (op == "<=") return c <= 0;
  if (op == ">") return c > 0;
  if (op == "<") return c < 0;
  return c == 0;
}

bool IsPieceSeparator(char c) {
  return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Stops at the first piece that fails. For ">=1.0.0 <2.0.0", version 2.1.0 passes the first piece
// and fails the second. A blank ends a piece, so an operator must touch its version.
bool MatchesRange(std::string_view version, std::string_view policy) {
  std::size_t i = 0;
  while (i < policy.size()) {
    while (i < policy.size() && IsPieceSeparator(policy[i])) ++i;
    std::size_t start = i;
    while (i < policy.size() && !IsPieceSeparator(policy[i])) ++i;
    if (i > start && !MatchesComparator(version, policy.substr(start, i - start))) return false;
  }
  return true;
}

}  // namespace

namespace internal {

std::optional<std::string> ExactVersion(std::string_view policy) {
  std::string_view p = TrimSpace(policy);
  // Drops a single "=" and the blanks after it, but leaves "==" in place.
  if (p.starts_with('=') && !p.starts_with("==")) p = TrimSpace(p.substr(1));
  if (!semver::ParseVersion(p)) return std::nullopt;
  if (p.find_first_of("^~<> ,") != std::string_view::npos) return std::nullopt;
  return std::string(p);
}

}  // namespace internal

bool MatchesPolicy(std::string_view version, std::string_view policy) {
  std::string_view p = TrimSpace(policy);
  if (IsLatest(p)) return true;
  // Compares by version order, not by text. Testing this before the ranges means "=1.2.3" does not
  // get as far as MatchesRange.
  if (auto exact = internal::ExactVersion(p)) return semver::CompareVersions(version, *exact) == 0;
  if (p.starts_with('^')) {
    return MatchesBase(version, TrimSpace(p.substr(1)),
                       [](const semver::ParsedVersion& c, const semver::ParsedVersion& b) {
                         return c.Major == b.Major;
                       });
  }
  if (p.starts_with('~')) {
    return MatchesBase(version, TrimSpace(p.substr(1)),
                       [](const semver::ParsedVersion& c, const semver::ParsedVersion& b) {
                         return c.Major == b.Major && c.Minor == b.Minor;
                       });
  }
  return MatchesRange(version, p);
}

std::string ResolveTarget(std::string_view policy, std::string_view latest,
                          const std::vector<std::string>& versions) {
  std::string_view p = TrimSpace(policy);
  if (IsLatest(p)) return std::string(latest);
  if (auto exact = internal::ExactVersion(p)) return *exact;
  const std::string* best = nullptr;
  for (const auto& v : versions) {
    if (!MatchesPolicy(v, p)) continue;
    // For "^1.2.0" over 1.2.0, 1.5.0 and 2.0.0, best moves from 1.2.0 to 1.5.0, and 2.0.0 is
    // skipped above.
    if (best == nullptr || semver::CompareVersions(v, *best) > 0) best = &v;
  }
  return best != nullptr ? *best : std::string(latest);
}

}  // namespace hivekit::daemon::reconcile
