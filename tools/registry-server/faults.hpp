// Test-only misbehaviour, switched on through the control endpoint when the
// server runs with --test-control: faults matched by method and path, redirect
// chains, and a log of the requests received (headers included, so tests can
// see which credentials travelled where).
#pragma once

#include <initializer_list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace hivekit::registryserver {

struct Fault {
  int Id = 0;
  std::string Path;    // exact, or a prefix when it ends in "*"
  std::string Method;  // empty: any
  // "status": reply with Status and Body (or an envelope when Code/Message is set);
  // "code": a 200 envelope (or Status) with Code and Message;
  // "slow": wait DelayMs, then answer normally;
  // "redirect": send the request through Hops redirects before answering;
  // "integrity": downloads and details carry Integrity instead of the true value;
  // "drop-stream": cut an event stream after AfterEvents events, writing Partial first;
  // "trickle": an archive download sends Chunk bytes at a time, DelayMs apart;
  // "latency": every matching reply waits DelayMs more, whatever other fault
  // also matches (a network far away, for benchmarks).
  std::string Kind;
  int Status = 0;
  int Code = 0;
  std::string Message;
  std::optional<std::string> Body;
  std::string ContentType;
  int DelayMs = 0;
  int Hops = 1;
  bool CrossHost = false;  // redirects go to "localhost" instead of 127.0.0.1
  std::string Integrity;
  int AfterEvents = 0;
  std::string Partial;
  int Chunk = 1024;
  int Remaining = -1;  // times left; -1: until cleared
};

// Reads a fault from its control-endpoint form (keys as the fields above in
// lower camel case, "count" for Remaining).
Result<Fault> ParseFault(const nlohmann::json& spec);

class Faults {
 public:
  int Add(Fault fault);
  void Clear();
  // The first fault of one of `kinds` that matches, used up once.
  std::optional<Fault> Take(std::string_view method, std::string_view path,
                            std::initializer_list<std::string_view> kinds);

  // Starts a redirect chain back to `target`; returns its id.
  std::string NewChain(std::string target, int hops);
  // The target of the chain once `hop` is its last redirect, else empty.
  std::optional<std::string> ChainTarget(std::string_view id, int hop, bool* last) const;
  // Whether `id` names a chain that ends here; the chain is forgotten.
  bool FinishChain(std::string_view id);

  void LogRequest(nlohmann::json entry);
  nlohmann::json Requests() const;
  void ClearRequests();

 private:
  struct Chain {
    std::string Target;
    int Hops = 1;
  };
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
  int next_id_ = 1;
  std::map<std::string, Chain, std::less<>> chains_;
  std::vector<nlohmann::json> requests_;
};

}  // namespace hivekit::registryserver
