/*
 * Sets up registry providers for the login, worker and device identities, and implements their
 * search, lookup and publishing. The factory functions fill in the server clients, the auth mode
 * and, where access is impossible, a stored error; the operations are const and only read that
 * state. Search and lookup pass EnsureResourceAccess first, use the worker client when one is set,
 * and turn server records into marketplace entries. Publishing packs a local folder and sends it
 * with its metadata through api_, never through worker_api_.
 */
#include <nlohmann/json.hpp>
#include <string>

#include "authstore/authstore.hpp"
#include "base/strings.hpp"
#include "httpx/httpx.hpp"
#include "logx/logx.hpp"
#include "registry/registry.hpp"
#include "tarx/tarx.hpp"

namespace hivekit::registry {

namespace {

model::MarketplaceEntry EntryVoToMarketplace(const serverapi::EntryVo& vo) {
  model::MarketplaceEntry e;
  e.Name = vo.Name;
  e.Description = vo.Description;
  e.Version = vo.Version;
  e.Category = vo.Category;
  e.DownloadCount = vo.DownloadCount;
  e.UpdatedAt = vo.UpdatedAt;
  e.CanEdit = vo.CanEdit;
  e.Type = vo.SkillType();
  e.Keywords = vo.Tags;
  // Author stays unset for an empty name, so a reader can tell "no author" from a named one.
  if (!vo.AuthorName.empty()) {
    e.Author.emplace();
    e.Author->Name = vo.AuthorName;
  }
  e.Source.Source = "server";
  e.Source.IsObject = true;
  return e;
}

// The manifest as the server's metadata object: keywords folded into tags,
// null members dropped, keys in ascending order.
Result<nlohmann::ordered_json> PluginJsonToMap(model::PluginJson manifest) {
  // The merge must come before the clear, or the keywords would be lost. The manifest is a
  // by-value copy, so the caller's keeps both lists.
  manifest.Tags = model::MergeTags({manifest.Tags, manifest.Keywords});
  manifest.Keywords.clear();
  std::string text;
  try {
    text = model::MarshalPluginJson(manifest, JsonStyle::kCompact);
  } catch (const std::exception& e) {
    return Fail(std::string("marshal plugin.json: ") + e.what());
  }
  try {
    auto object = nlohmann::json::parse(text);
    if (!object.is_object()) return Fail("unmarshal plugin.json: not an object");
    // Only top-level nulls are dropped; one nested deeper stays. erase returns the next iterator,
    // so the loop must not advance again after it.
    for (auto it = object.begin(); it != object.end();) {
      it = it->is_null() ? object.erase(it) : std::next(it);
    }
    // nlohmann::json keeps its keys sorted, and ordered_json keeps the order it reads, so this
    // second parse freezes the ascending order. A key added later goes to the end.
    return nlohmann::ordered_json::parse(object.dump());
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("unmarshal plugin.json: ") + e.what());
  }
}

// The default constructor is private, out of reach of make_unique, so a finished provider is moved
// into the box instead.
std::unique_ptr<Provider> Boxed(ServerProvider p) {
  return std::make_unique<ServerProvider>(std::move(p));
}

// The stored login token, expired or not; empty when there is none or it
// cannot be read.
Result<std::string> StoredToken() {
  // A failed load is passed on as an error, not as an empty token; GetRegistryProvider relies on
  // that difference.
  HK_TRY_ASSIGN(auto stored, authstore::LoadStored());
  return stored ? stored->Token : std::string();
}

}  // namespace

std::string ServerURL() { return httpx::ResolveAPIBaseURL(); }
std::string WebURL() { return httpx::ResolveWebOrigin(); }

std::string NormalizeTypeForServer(std::string_view type) {
  std::string lower = ToLowerAscii(type);
  if (lower == "skill" || lower == "plugin" || lower == "mcp") {
    // Each character is known to be a lowercase ASCII letter here, so the shift is exact: 's' -
    // 'a' + 'A' gives 'S'.
    for (char& c : lower) c = static_cast<char>(c - 'a' + 'A');
    return lower;
  }
  // The original spelling goes back, not the lowered copy. Blanks are not trimmed, so "skill "
  // also passes through as it is.
  return std::string(type);
}

ServerProvider NewServerProvider(std::string_view base_url, std::string_view token) {
  std::string trimmed(TrimSpace(token));
  ServerProvider p;
  p.api_ = serverapi::Client(httpx::New(base_url, trimmed));
  if (!trimmed.empty()) {
    p.auth_mode_ = kAuthMav;
  } else {
    p.auth_mode_ = kAuthNone;
    // Set in advance so that each operation guarded by EnsureResourceAccess fails with this text
    // before any request.
    p.auth_err_ = Error(kMissingCredential);
  }
  return p;
}

std::unique_ptr<Provider> GetRegistryProvider(const Context&) {
  std::string api = ServerURL();
  // Turns a login provider into a worker one. The reset matters: a provider built with an empty
  // token carries the missing-credential error, which EnsureResourceAccess tests before anything
  // else. api_ is left alone.
  auto as_worker = [](ServerProvider& p, std::string_view url, std::string_view token) {
    p.worker_api_ = serverapi::Client::NewWorker(url, token);
    p.auth_mode_ = kAuthWorker;
    p.auth_err_.reset();
  };

  if (std::string worker(TrimSpace(Getenv("MAV_CLI_WORKER_TOKEN"))); !worker.empty()) {
    // The stored login still goes into api_, because Publish uses that client even in worker mode.
    // An unreadable login file counts as no login here and does not block the worker.
    auto p = NewServerProvider(api, StoredToken().value_or(""));
    as_worker(p, api, worker);
    logx::Debug("registry: 使用 MAV_CLI_WORKER_TOKEN 的 worker 身份");
    return Boxed(std::move(p));
  }

  auto stored = StoredToken();
  if (!stored) {
    // A damaged credential file is not repaired here; every resource operation
    // reports it so the user learns why nothing works.
    auto p = NewServerProvider(api, "");
    // Replaces the "none" mode and the missing-credential error that the empty token produced, so
    // the user sees the load error instead.
    p.auth_mode_ = kAuthMav;
    p.auth_err_ = stored.error();
    return Boxed(std::move(p));
  }
  // An expired token is still sent: the server refuses it and the command line
  // logs in again.
  if (!TrimSpace(*stored).empty()) return Boxed(NewServerProvider(api, *stored));

  auto p = NewServerProvider(api, "");
  // The environment token was blank above, so this reaches the worker tool's files. An empty
  // result leaves the provider in mode "none" with its missing-credential error.
  auto access = internal::ResolveWorkerAccess();
  if (!access.Token.empty()) {
    as_worker(p, access.URL, access.Token);
    // The tool's URL may carry a password; the log gets the address alone.
    logx::Debug("registry: 使用 orbi-task 配置的 worker 身份: " + httpx::RedactURL(access.URL));
  }
  return Boxed(std::move(p));
}

std::unique_ptr<Provider> GetDeviceRegistryProvider(const Context&, std::string_view device_token) {
  ServerProvider p;
  p.api_ = serverapi::Client(httpx::New(ServerURL(), "", {httpx::WithDeviceToken(device_token)}));
  p.device_mode_ = true;
  p.auth_mode_ = kAuthDevice;
  return Boxed(std::move(p));
}

std::string ReadToken() {
  // The first test is for a load that succeeded, the second for a login being present; either one
  // failing reads as empty.
  auto user = authstore::Load();
  return user && *user ? std::string(TrimSpace((*user)->Token)) : std::string();
}

std::string ReadUsername() {
  auto user = authstore::Load();
  return user && *user ? std::string(TrimSpace((*user)->Username)) : std::string();
}

Status ServerProvider::EnsureResourceAccess() const {
  // The stored error comes first because it is the more precise one, such as an unreadable login
  // file.
  if (auth_err_) return std::unexpected(*auth_err_);
  if (auth_mode_ == kAuthNone) return Fail(kMissingCredential);
  return {};
}

Result<SkillsList> ServerProvider::GetSkillsList(const Context& ctx, const FindFilters& filters,
                                                 Page page) const {
  HK_TRY(EnsureResourceAccess());
  int number = 0, size = 0;
  if (page.Limit >= 1) {
    // Turns an offset into a page number counted from 1: offset 40 with limit 20 gives 40 / 20 + 1
    // = 3. Offset 45 also gives 3, so an offset inside a page falls back to that page's start. A
    // negative offset counts as 0.
    number = std::max(page.Offset, 0) / page.Limit + 1;
    size = page.Limit;
  }
  serverapi::ListQuery q;
  q.Keyword = filters.Query;
  q.Type = NormalizeTypeForServer(filters.Type);
  q.Category = filters.Category;
  q.Tag = filters.Tag;
  q.Author = filters.Author;
  q.Sort = filters.Sort;
  q.Order = filters.Order;
  q.Mine = filters.Mine;
  HK_TRY_ASSIGN(auto list, worker_api_ ? worker_api_->WorkerList(ctx, number, size, q)
                                       : api_.List(ctx, number, size, q));
  SkillsList out;
  out.Entries.reserve(list.List.size());
  for (const auto& vo : list.List) out.Entries.push_back({EntryVoToMarketplace(vo)});
  // A total of 0 is taken as not given, and the number of entries on this page stands in for it.
  out.Total = list.Total != 0 ? list.Total : static_cast<int>(out.Entries.size());
  return out;
}

Result<RegistryEntry> ServerProvider::GetEntry(const Context& ctx, std::string_view name,
                                               std::string_view) const {
  HK_TRY(EnsureResourceAccess());
  // A worker client wins over device mode; the login endpoint is what remains when neither
  // applies.
  HK_TRY_ASSIGN(auto detail, worker_api_    ? worker_api_->WorkerDetail(ctx, name)
                             : device_mode_ ? api_.AgentSkillDetail(ctx, name)
                                            : api_.Detail(ctx, name));
  // A reply whose data is null or holds no entry names nothing: said as such
  // here, rather than later as a bad resource name that the user never typed.
  if (TrimSpace(detail.Entry.Name).empty())
    return Fail(Sprintf("服务器未返回资源 %s 的条目", std::string(name).c_str()));
  RegistryEntry out{EntryVoToMarketplace(detail.Entry), std::string(TrimSpace(detail.Latest)), {}};
  if (out.Entry.Version.empty()) out.Entry.Version = detail.Latest;
  for (const serverapi::VersionVo& v : detail.Versions)
    if (std::string version(TrimSpace(v.Version)); !version.empty())
      out.Versions.push_back(std::move(version));
  return out;
}

Result<PublishResult> ServerProvider::Publish(const Context& ctx, const LocalPackage& pkg,
                                              const PublishOptions& options) const {
  // Packing and metadata come before the request, so a failure in either sends nothing.
  auto zip = tarx::PackZip(pkg.Dir, pkg.Pack);
  if (!zip) return Wrap("pack zip", zip.error());
  HK_TRY_ASSIGN(auto metadata, PluginJsonToMap(pkg.PluginJson));
  // An explicit package type overrides the manifest's own; an empty one leaves the manifest's
  // value in place.
  if (!pkg.Type.empty()) metadata["type"] = NormalizeTypeForServer(pkg.Type);
  // Always the login identity: publishing is an act of the user, never of a
  // worker or a device.
  HK_TRY_ASSIGN(auto published,
                api_.PublishTarball(ctx, metadata, zip->Bytes, options.ReleaseNotes));
  return PublishResult{published.Name, published.Version};
}

}  // namespace hivekit::registry
