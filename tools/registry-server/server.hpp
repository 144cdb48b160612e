// registryserver: a local registry server. It speaks the registry's HTTP API
// (user, worker and device endpoints, the reply envelope, the device event
// stream, pre-signed uploads to its own object storage, browser login), keeps
// published packages and its state in a data folder, and can be told to
// misbehave through a test-only control endpoint.
//
//   Options opts;
//   opts.DataDir = dir;
//   opts.Preload.Users.push_back({.Name = "alice", .Token = "t-alice"});
//   auto server = Server::Start(std::move(opts));   // 127.0.0.1, ephemeral port
//   httplib::Client cli((*server)->URL());
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace hivekit::registryserver {

// Identities and groups loaded at start (command line, seed file) or at run time
// (control endpoint). Tokens are kept only as digests.
struct SeedUser {
  std::string Name;    // the login user name
  std::string Token;   // a login token that is valid without logging in; may be empty
  std::string UserId;  // defaults to "u-" + Name
  bool TenantManager = false;
  bool SkillAccess = true;  // false: devices bound to this user are refused (96505)
};
struct SeedWorker {
  std::string Token;
  std::string Name;
};
struct SeedDevice {
  std::string DeviceId;
  std::string RefreshToken;  // replaces the device's refresh token when not empty
  std::string User;          // the user the device is bound to
  std::string DeviceName;
  std::string Platform;
  std::vector<std::string> Groups;  // group names subscribed at seeding
  bool SubscriptionEnabled = true;
};
struct SeedGroupSkill {
  std::string Name;
  std::string VersionPolicy;  // "latest", "^1.2.0", "~1.2", "1.2.3", ...
  bool AutoInstall = true;
  bool AutoUpdate = true;
  bool AutoRemove = true;
};
struct SeedGroup {
  std::string Name;
  std::string Id;  // defaults to "grp-" + Name
  std::vector<SeedGroupSkill> Skills;
};
struct Seed {
  std::vector<SeedUser> Users;
  std::vector<SeedWorker> Workers;
  std::vector<SeedGroup> Groups;
  std::vector<SeedDevice> Devices;
};

// Reads a seed document ({"users": [...], "workers": [...], "groups": [...],
// "devices": [...]}, keys as in the records above in lower camel case).
Result<Seed> ParseSeed(const nlohmann::json& doc);

struct Options {
  std::string Host = "127.0.0.1";
  int Port = 0;                   // 0: an ephemeral port
  std::filesystem::path DataDir;  // required; created when missing
  bool TestControl = false;       // serve /__control and obey faults
  // When set, opening the browser login page authorises the code as this user
  // at once (for a scripted browser).
  std::string AutoApproveUser;
  // The origin the login page may send the browser back to; the server's own
  // origin is always allowed.
  std::string WebOrigin;
  Seed Preload;  // identities and groups loaded at start
  std::chrono::seconds AccessTokenTTL{2 * 60 * 60};
  std::chrono::seconds SessionTTL{7 * 24 * 60 * 60};
};

// True for "127.0.0.1" (any 127/8 address), "::1" and "localhost".
bool IsLoopbackHost(std::string_view host);

// A device an administrator registers for a user.
struct NewDevice {
  std::string DeviceId;  // letters, digits, ".", "_" and "-"
  std::string User;      // an existing user
  std::string DeviceName;
  std::vector<std::string> Groups;  // existing group names, subscribed in this order
};
// Registers the device in the data folder's database and returns its first
// refresh token, which the device presents once to get its credentials. A
// server running on the same folder takes the device up at its first refresh.
// Fails on a bad or existing id, an unknown user or group, an unusable folder.
Result<std::string> AddDevice(const std::filesystem::path& data_dir, const NewDevice& device);

namespace internal {
struct App;
}

// A running server: its network thread and a worker pool. Stop (or the
// destructor) closes open event streams and waits for the threads.
class Server {
 public:
  // Loads the data folder, applies the seed, binds and starts serving.
  // Fails on an unusable data folder, a bad seed, a port in use, or
  // TestControl on a non-loopback host.
  [[nodiscard]] static Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:PORT" (no trailing "/").
  const std::string& URL() const;
  int Port() const;
  // Idempotent.
  void Stop();

 private:
  Server() = default;
  std::unique_ptr<internal::App> app_;
};

}  // namespace hivekit::registryserver
