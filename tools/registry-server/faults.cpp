/*
 * Keeps the configured faults, the redirect chains and the request log, all behind one mutex.
 * ParseFault checks a specification, Add stores the result under a new id, and Take hands out a
 * copy of the first match while counting down its uses. A chain is made by NewChain, looked up hop
 * by hop with ChainTarget and removed by FinishChain.
 */
#include "registry-server/faults.hpp"

#include <algorithm>

#include "base/strings.hpp"
#include "registry-server/util.hpp"

namespace hivekit::registryserver {
namespace {

constexpr size_t kRequestsKept = 500;
constexpr std::string_view kKinds[] = {"status",    "code",        "slow",    "redirect",
                                       "integrity", "drop-stream", "trickle", "latency"};

bool PathMatches(std::string_view pattern, std::string_view path) {
  if (EndsWith(pattern, "*")) return StartsWith(path, pattern.substr(0, pattern.size() - 1));
  return pattern == path;
}

}  // namespace

Result<Fault> ParseFault(const nlohmann::json& spec) {
  if (!spec.is_object()) return Fail("fault: expected an object");
  Fault f;
  // value() supplies the default for a missing key but throws when the key has the wrong type; the
  // catch turns that into an ordinary failure.
  try {
    f.Path = spec.value("path", "");
    f.Method = spec.value("method", "");
    f.Kind = spec.value("kind", "");
    f.Status = spec.value("status", 0);
    f.Code = spec.value("code", 0);
    f.Message = spec.value("message", "");
    if (spec.contains("body")) f.Body = spec.at("body").get<std::string>();
    f.ContentType = spec.value("contentType", "");
    f.DelayMs = spec.value("delayMs", 0);
    f.Hops = spec.value("hops", 1);
    f.CrossHost = spec.value("crossHost", false);
    f.Integrity = spec.value("integrity", "sha256-" + std::string(64, '0'));
    f.AfterEvents = spec.value("afterEvents", 0);
    f.Partial = spec.value("partial", "");
    f.Chunk = spec.value("chunk", 1024);
    f.Remaining = spec.value("count", -1);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("fault: ") + e.what());
  }
  if (f.Path.empty()) return Fail("fault: path is required");
  // Take selects by kind, so a misspelt one would be stored and never fire.
  if (std::find(std::begin(kKinds), std::end(kKinds), f.Kind) == std::end(kKinds)) {
    return Fail("fault: unknown kind \"" + f.Kind + "\"");
  }
  // Checked for this kind alone; for the others Status may stay at its default of 0.
  if (f.Kind == "status" && (f.Status < 100 || f.Status > 599)) {
    return Fail("fault: status must be an HTTP status");
  }
  if (f.Kind == "redirect" && (f.Hops < 1 || f.Hops > 50)) return Fail("fault: hops must be 1..50");
  // The upper limit is ten minutes, 600000 ms.
  if (f.DelayMs < 0 || f.DelayMs > 10 * 60 * 1000) return Fail("fault: delayMs out of range");
  if (f.Chunk < 1) return Fail("fault: chunk must be positive");
  // Take counts down only from values above 0, so a stored 0 would never run out, just like -1.
  if (f.Remaining == 0 || f.Remaining < -1) return Fail("fault: count must be positive");
  return f;
}

int Faults::Add(Fault fault) {
  std::lock_guard lock(mu_);
  fault.Id = next_id_++;
  faults_.push_back(std::move(fault));
  // The id is read from the stored fault because `fault` has been moved from.
  return faults_.back().Id;
}

// The request log and the id counter are left alone, so ids are not reused after a clear.
void Faults::Clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
  chains_.clear();
}

std::optional<Fault> Faults::Take(std::string_view method, std::string_view path,
                                  std::initializer_list<std::string_view> kinds) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // Faults of a kind the caller did not ask for are passed over without being used up. Among the
    // rest, the earliest added wins.
    if (std::find(kinds.begin(), kinds.end(), it->Kind) == kinds.end()) continue;
    if (!it->Method.empty() && ToLowerAscii(it->Method) != ToLowerAscii(method)) continue;
    if (!PathMatches(it->Path, path)) continue;
    // Copied before the erase below destroys the original. With a count of 2, the first hit leaves
    // 1 and the second reaches 0 and removes the fault; -1 is never decremented.
    Fault hit = *it;
    if (it->Remaining > 0 && --it->Remaining == 0) faults_.erase(it);
    return hit;
  }
  return std::nullopt;
}

std::string Faults::NewChain(std::string target, int hops) {
  std::string id = RandomHex(8);
  std::lock_guard lock(mu_);
  chains_[id] = Chain{std::move(target), hops};
  return id;
}

std::optional<std::string> Faults::ChainTarget(std::string_view id, int hop, bool* last) const {
  std::lock_guard lock(mu_);
  auto it = chains_.find(id);
  // With 3 hops, hop 1 returns the target with `last` false, hop 2 returns it with `last` true,
  // and hop 3 returns nothing. A one-hop chain has no valid hop here. `last` is not written when
  // nothing is returned.
  if (it == chains_.end() || hop < 1 || hop >= it->second.Hops) return std::nullopt;
  *last = hop + 1 == it->second.Hops;
  return it->second.Target;
}

// True only once per chain, because the entry is erased with the first call.
bool Faults::FinishChain(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = chains_.find(id);
  if (it == chains_.end()) return false;
  chains_.erase(it);
  return true;
}

void Faults::LogRequest(nlohmann::json entry) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(entry));
  // Drops the oldest entry, so the 501st request pushes out the first.
  if (requests_.size() > kRequestsKept) requests_.erase(requests_.begin());
}

nlohmann::json Faults::Requests() const {
  std::lock_guard lock(mu_);
  return nlohmann::json(requests_);
}

void Faults::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

}  // namespace hivekit::registryserver
