// registry: the registry provider, the one road from the commands to the
// registry server. It decides once which identity to use (the user's login,
// a worker token, a device token, or none), then offers the operations in
// resource terms: search, look up, fetch into the local cache as a ready
// folder, and publish. Downloads are checked against their integrity and
// unpacked aside before they take the cache folder's place.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "model/model.hpp"
#include "serverapi/serverapi.hpp"
#include "source/source.hpp"
#include "tarx/tarx.hpp"

namespace hivekit::registry {

// ---- Server selectors (read from the environment on every call) ----

// The API base URL of the current environment.
std::string ServerURL();
// The web origin of the current environment.
std::string WebURL();

// ---- Records ----

// ResourceAuthMode values: the identity a provider uses.
inline constexpr char kAuthMav[] = "mav";        // login token as the SESSION cookie
inline constexpr char kAuthWorker[] = "worker";  // worker token, worker endpoints
inline constexpr char kAuthDevice[] = "device";  // device token, device endpoints
inline constexpr char kAuthNone[] = "none";      // no credential

// Every resource operation of a provider without any credential fails with this.
inline constexpr char kMissingCredential[] =
    "未配置 MAV Token 或 Worker Token，无法访问资源；请运行 hivekit login 或配置 "
    "MAV_CLI_WORKER_TOKEN";

// The search the find command asks for.
struct FindFilters {
  std::string Query, Type, Category, Tag, Author, Sort, Order;
  bool Mine = false;
};

// Limit 0: no paging (the server's default page).
struct Page {
  int Offset = 0;
  int Limit = 0;
};

struct RegistryEntry {
  model::MarketplaceEntry Entry;
  std::string Latest{};                 // the newest version, as the server names it
  std::vector<std::string> Versions{};  // every published version, in the server's order
};

struct SkillsList {
  std::vector<RegistryEntry> Entries;
  int Total = 0;
};

struct FetchedResource {
  source::ParsedSource Parsed;
};

struct LocalPackage {
  std::filesystem::path Dir;
  model::PluginJson PluginJson;
  std::string Type;        // may be empty
  tarx::PackOptions Pack;  // what the archive keeps of Dir
};

struct PublishOptions {
  bool DryRun = false;  // handled by the publish command itself
  std::string Source;
  std::vector<std::string> ReleaseNotes;
};

struct PublishResult {
  std::string Name, Version;
};

// ---- The provider ----

// The registry operations the commands call. Immutable; usable from several threads.
class Provider {
 public:
  virtual ~Provider() = default;
  // One page of the registry's entries matching the filters.
  virtual Result<SkillsList> GetSkillsList(const Context& ctx, const FindFilters& filters,
                                           Page page) const = 0;
  // The entry named `name` with its versions (the version is not asked for;
  // the server's latest fills an empty one). Error: "服务器未返回资源 <name> 的条目" when the reply
  // holds no entry.
  virtual Result<RegistryEntry> GetEntry(const Context& ctx, std::string_view name,
                                         std::string_view version) const = 0;
  // Downloads entry.Name at entry.Version, checks it and puts it in the cache as a
  // ready folder; the options have no effect here.
  virtual Result<FetchedResource> FetchResource(const Context& ctx,
                                                const model::MarketplaceEntry& entry,
                                                source::ResolveOptions options) const = 0;
  // Packs and publishes the package with the login identity.
  virtual Result<PublishResult> Publish(const Context& ctx, const LocalPackage& pkg,
                                        const PublishOptions& options) const = 0;
  // "mav", "worker", "device" or "none".
  virtual std::string ResourceAuthMode() const = 0;
};

// The one implementation, over the registry server.
class ServerProvider : public Provider {
 public:
  Result<SkillsList> GetSkillsList(const Context& ctx, const FindFilters& filters,
                                   Page page) const override;
  Result<RegistryEntry> GetEntry(const Context& ctx, std::string_view name,
                                 std::string_view version) const override;
  Result<FetchedResource> FetchResource(const Context& ctx, const model::MarketplaceEntry& entry,
                                        source::ResolveOptions options) const override;
  Result<PublishResult> Publish(const Context& ctx, const LocalPackage& pkg,
                                const PublishOptions& options) const override;
  std::string ResourceAuthMode() const override { return auth_mode_; }

 private:
  friend ServerProvider NewServerProvider(std::string_view base_url, std::string_view token);
  friend std::unique_ptr<Provider> GetRegistryProvider(const Context& ctx);
  friend std::unique_ptr<Provider> GetDeviceRegistryProvider(const Context& ctx,
                                                             std::string_view device_token);

  ServerProvider() = default;
  Status EnsureResourceAccess() const;
  struct Download;
  Result<Download> DownloadArchive(const Context& ctx, const model::MarketplaceEntry& entry) const;
  Result<source::ParsedSource> DownloadAndUnpack(const Context& ctx,
                                                 const model::MarketplaceEntry& entry,
                                                 const std::filesystem::path& work) const;

  serverapi::Client api_{httpx::Client()};
  std::string auth_mode_;
  std::optional<Error> auth_err_;
  std::optional<serverapi::Client> worker_api_;
  bool device_mode_ = false;
};

// A provider on `base_url` with the login token (blanks removed): mode "mav",
// or "none" with the missing-credential error when the token is empty.
ServerProvider NewServerProvider(std::string_view base_url, std::string_view token);

// The provider of the commands: MAV_CLI_WORKER_TOKEN first, then the stored
// login (used even when expired; an unreadable file is reported by every
// resource operation), then the worker tool's configuration, else none.
// Never fails.
std::unique_ptr<Provider> GetRegistryProvider(const Context& ctx);

// The provider of the daemon's installs: the device token on the current API server.
std::unique_ptr<Provider> GetDeviceRegistryProvider(const Context& ctx,
                                                    std::string_view device_token);

// The folder a fetch of `name` at `version` left in the cache, when there is
// one. A fetch moves it into place whole, so it is complete when it is there.
std::optional<std::filesystem::path> CachedResource(std::string_view name,
                                                    std::string_view version);

// The token of a present, unexpired login (blanks removed); empty otherwise.
std::string ReadToken();
// The user name of a present, unexpired login (blanks removed); empty otherwise.
std::string ReadUsername();

// The server's type code: skill, plugin, mcp in any case become SKILL, PLUGIN,
// MCP; anything else passes unchanged.
std::string NormalizeTypeForServer(std::string_view type);

namespace internal {
struct WorkerAccess {
  std::string URL, Token;  // both empty when no worker access applies
};
// The worker tool's backend: MAV_CLI_WORKER_TOKEN, else ~/orbi-task/config.toml
// over the tool's built-in table in ~/orbi-task/bin/orbi_task/config.py.
WorkerAccess ResolveWorkerAccess();
}  // namespace internal

}  // namespace hivekit::registry
