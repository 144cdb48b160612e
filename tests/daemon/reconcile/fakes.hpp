// Scripted stand-ins for what the daemon hands the planner and the processor.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/reconcile/reconcile.hpp"

namespace hivekit::daemon::store {

// Readable test failures.
inline void PrintTo(const PendingAction& a, std::ostream* os) {
  *os << "{" << a.Key() << " [";
  // Each source is followed by its own ";", so {"a", "b"} prints as [a;b;] and an empty list as
  // [].
  for (const auto& s : a.Sources) *os << s << ";";
  *os << "] " << a.ExecutionPolicy << " " << a.Status << " " << a.NotifiedAt
      << (a.AutoRemove ? " autoRemove" : "") << "}";
}

}  // namespace hivekit::daemon::store

namespace hivekit::daemon::reconcile::testing {

// Both queries log the call first and look for a scripted error second, so a failing query still
// shows up in calls and an error beats an answer for the same name.
class FakeRegistry : public Registry {
 public:
  // A name with no entry gives an empty string as a success, the same reply as an entry that holds
  // "".
  std::map<std::string, std::string> latest;
  std::map<std::string, std::vector<std::string>> versions;
  // The presence of the key decides, not its text: an entry with an empty string still fails the
  // query.
  std::map<std::string, std::string> latest_errors;    // name -> error text
  std::map<std::string, std::string> versions_errors;  // name -> error text
  std::vector<std::string> calls;                      // "latest a", "versions a"

  Result<std::string> LatestVersion(const Context&, std::string_view name) override {
    calls.push_back("latest " + std::string(name));
    if (auto it = latest_errors.find(std::string(name)); it != latest_errors.end())
      return Fail(it->second);
    auto it = latest.find(std::string(name));
    return it == latest.end() ? std::string() : it->second;
  }
  Result<std::vector<std::string>> Versions(const Context&, std::string_view name) override {
    calls.push_back("versions " + std::string(name));
    if (auto it = versions_errors.find(std::string(name)); it != versions_errors.end())
      return Fail(it->second);
    auto it = versions.find(std::string(name));
    return it == versions.end() ? std::vector<std::string>() : it->second;
  }
};

class FakeExecutor : public Executor {
 public:
  std::map<std::string, Problem> errors;  // name -> its failure
  std::vector<std::string> calls;         // "install a 1.0.0", "remove a"
  std::function<void()> during;           // runs inside every call

  Outcome<void> Install(const Context&, std::string_view name, std::string_view version) override {
    calls.push_back("install " + std::string(name) + " " + std::string(version));
    return Answer(name);
  }
  Outcome<void> Remove(const Context&, std::string_view name) override {
    calls.push_back("remove " + std::string(name));
    return Answer(name);
  }

 private:
  Outcome<void> Answer(std::string_view name) {
    if (during) during();
    if (auto it = errors.find(std::string(name)); it != errors.end())
      return std::unexpected(it->second);
    return {};
  }
};

// Keeps a copy of each action, so announced shows the fields as they stood at the moment of the
// call.
class FakeNotifier : public Notifier {
 public:
  std::vector<store::PendingAction> announced;
  void NotifyAction(const store::PendingAction& a) override { announced.push_back(a); }
};

// Both levels share one vector, so a test can check the order of lines across levels.
class FakeLogger : public Logger {
 public:
  std::vector<std::string> lines;
  void Info(std::string_view line) override { lines.push_back("INFO " + std::string(line)); }
  void Warn(std::string_view line) override { lines.push_back("WARN " + std::string(line)); }
};

}  // namespace hivekit::daemon::reconcile::testing
