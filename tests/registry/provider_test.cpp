/*
 * Checks how the registry client picks its credentials, searches, looks up entries and downloads
 * archives into the local cache. Each test sets up a login, a token or a configuration file in a
 * sandboxed home, scripts replies on a fake server, and then looks at the requests received and at
 * the files on disk. The identity chosen (worker, login or device) decides the server paths, the
 * header sent and where the expected integrity comes from. Failed downloads must leave the cache
 * as it was.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include "authstore/authstore.hpp"
#include "logx/logx.hpp"
#include "registry/registry.hpp"
#include "support/archive_builder.hpp"
#include "support/fake_registry.hpp"
#include "support/git_fixture.hpp"
#include "support/home_sandbox.hpp"
#include "tarx/tarx.hpp"

namespace hivekit::registry {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::FakeRegistry;
using testsupport::HomeSandbox;
using testsupport::ScopedEnv;
using testsupport::WriteFile;

// The smallest archive used here that installs: a manifest and one skill file.
const std::string kArchive = testsupport::Zip(
    {testsupport::ZipFile(".claude-plugin/plugin.json", testsupport::ManifestJson("demo", "1.0.0")),
     testsupport::ZipFile("skills/demo/SKILL.md", "# demo\n")});

// An entry in the server's own shape. SearchConvertsServerEntries expects its fixed values, such
// as 7 downloads, back in the converted form.
json EntryJSON(const std::string& name, const std::string& type, const std::string& author,
               const std::string& version = "") {
  return {{"name", name},         {"description", "d-" + name}, {"type", type},
          {"authorName", author}, {"version", version},         {"tags", {"t1"}},
          {"typeLabel", "x"},     {"downloadCount", 7},         {"updatedAt", 99},
          {"canEdit", true}};
}

// Gives each test its own home, environment and server. Credential variables are unset first, so a
// token in the developer's shell cannot change which identity is chosen, and the API address
// points to the fake server.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"MAV_CLI_TEST", "MAV_CLI_WORKER_TOKEN", "HIVEKIT_CREDENTIAL_KEY", "HIVEKIT_WEB_URL"})
      env_.Unset(name);
    env_.Set("HIVEKIT_API_URL", server_.URL());
  }

  // Stores a login through the real credential store, so the provider reads it back the usual way.
  // A failed assertion here leaves only this helper, not the calling test.
  void SaveLogin(const std::string& token, std::int64_t expire = 0) {
    authstore::LarkLoginUser user;
    user.Token = token;
    user.UserID = "u-1";
    user.Username = "alice";
    user.TokenExpireTimestamp = expire;
    ASSERT_TRUE(authstore::Save(user));
  }

  fs::path ServerCache() const { return home_.DataDir() / "skillcache" / "resources" / "server"; }

  // Everything under the cache's server folder, as relative paths.
  std::vector<std::string> CacheListing() const {
    // Folders are listed as well as files, so a leftover empty folder shows up too. Sorting is
    // needed because directory iteration has no fixed order. A cache that does not exist gives an
    // empty list.
    std::vector<std::string> out;
    if (!fs::exists(ServerCache())) return out;
    for (const auto& e : fs::recursive_directory_iterator(ServerCache()))
      out.push_back(fs::relative(e.path(), ServerCache()).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  HomeSandbox home_;
  ScopedEnv env_;
  FakeRegistry server_;
};

model::MarketplaceEntry Entry(const std::string& name, const std::string& version) {
  model::MarketplaceEntry e;
  e.Name = name;
  e.Version = version;
  return e;
}

TEST_F(ProviderTest, WorkerTokenFromTheEnvironmentWinsOverALogin) {
  SaveLogin("login-token");
  // The blanks around the token must be gone from the header, and no login cookie may go along
  // with it.
  env_.Set("MAV_CLI_WORKER_TOKEN", "  w-token ");
  server_.OnJSON("/worker/skill/list", {{"list", json::array()}, {"total", 0}});

  auto p = GetRegistryProvider(Context());
  EXPECT_EQ(p->ResourceAuthMode(), "worker");
  ASSERT_TRUE(p->GetSkillsList(Context(), {}, {}));
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Path, "/worker/skill/list");
  EXPECT_EQ(seen[0].Header("X-Worker-Token"), "w-token");
  EXPECT_FALSE(seen[0].HasHeader("Cookie"));
}

TEST_F(ProviderTest, AnExpiredLoginIsStillSent) {
  // Expired one second ago by the local clock. The token is sent all the same, so the client does
  // not turn a login away by itself.
  SaveLogin("old-token", authstore::NowMillis() - 1000);
  server_.OnJSON("/api/skill/list", {{"list", json::array()}});
  auto p = GetRegistryProvider(Context());
  EXPECT_EQ(p->ResourceAuthMode(), "mav");
  ASSERT_TRUE(p->GetSkillsList(Context(), {}, {}));
  EXPECT_EQ(server_.Requests().at(0).Header("Cookie"), "SESSION=old-token");
}

TEST_F(ProviderTest, WithoutAnyCredentialEveryResourceOperationFailsUnasked) {
  // Creating the provider succeeds without credentials; the error comes from each operation,
  // before any request goes out.
  auto p = GetRegistryProvider(Context());
  EXPECT_EQ(p->ResourceAuthMode(), "none");
  auto list = p->GetSkillsList(Context(), {}, {});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), kMissingCredential);
  auto entry = p->GetEntry(Context(), "demo", "");
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().message(), kMissingCredential);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ProviderTest, AnUnreadableLoginIsReportedByEveryResourceOperation) {
  WriteFile(home_.path() / ".mav_auth_info", "bm90IGEgbG9naW4=");  // not a whole cipher block
  auto p = GetRegistryProvider(Context());
  // A damaged login still counts as a login: the mode does not drop to "none", and the user sees
  // the read error rather than a missing credential message.
  EXPECT_EQ(p->ResourceAuthMode(), "mav");
  auto list = p->GetSkillsList(Context(), {}, {});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "authstore: 密文长度无效");
  auto fetched = p->FetchResource(Context(), Entry("demo", "1.0.0"), {});
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message(), "authstore: 密文长度无效");
  EXPECT_TRUE(server_.Requests().empty());
  // The file is reported, never repaired or removed.
  EXPECT_TRUE(fs::exists(home_.path() / ".mav_auth_info"));
}

TEST_F(ProviderTest, WorkerToolConfigurationGivesWorkerAccess) {
  // SetUp has unset the token variable, so the token can only come from this file. The url ends
  // with a slash, and the search must still reach its usual path.
  WriteFile(home_.path() / "orbi-task" / "config.toml",
            "[backend]\nenv = \"prod\"\nurl = \"" + server_.URL() + "/\"\ntoken = \"cfg-token\"\n");
  server_.OnJSON("/worker/skill/list", {{"list", json::array()}});
  auto p = GetRegistryProvider(Context());
  EXPECT_EQ(p->ResourceAuthMode(), "worker");
  ASSERT_TRUE(p->GetSkillsList(Context(), {}, {}));
  EXPECT_EQ(server_.Requests().at(0).Header("X-Worker-Token"), "cfg-token");
}

TEST_F(ProviderTest, SearchSendsPagingAndServerTypeCodes) {
  SaveLogin("tok");
  server_.OnJSON("/api/skill/list", {{"list", json::array()}});
  auto p = GetRegistryProvider(Context());
  FindFilters plugin, pack, mine, all;
  plugin.Type = "Plugin";
  pack.Type = "pack";
  mine.Query = "git";
  mine.Mine = true;
  all.Type = "mcp";
  all.Category = "dev";
  all.Tag = "x";
  all.Author = "bob";
  all.Sort = "new";
  all.Order = "desc";
  // Offset and size become a page counted from 1: 40 with size 20 is 40 / 20 + 1 = 3, and -5 is
  // raised to the first page. Size 0 sends no paging at all. Known types are sent in capitals,
  // while "pack" goes through unchanged.
  struct Case {
    FindFilters filters;
    Page page;
    std::map<std::string, std::string> params;
  } cases[] = {
      {plugin, {40, 20}, {{"type", "PLUGIN"}, {"page", "3"}, {"pageSize", "20"}}},
      {pack, {-5, 10}, {{"type", "pack"}, {"page", "1"}, {"pageSize", "10"}}},
      {mine, {40, 0}, {{"keyword", "git"}, {"mine", "true"}}},
      {all,
       {},
       {{"type", "MCP"},
        {"category", "dev"},
        {"tag", "x"},
        {"author", "bob"},
        {"sort", "new"},
        {"order", "desc"}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(p->GetSkillsList(Context(), c.filters, c.page));
    auto seen = server_.Requests().back();
    // The whole set is compared, so a parameter sent for an unset filter fails the case as well.
    std::map<std::string, std::string> params(seen.Params.begin(), seen.Params.end());
    EXPECT_EQ(params, c.params) << c.filters.Type;
  }
}

TEST_F(ProviderTest, SearchConvertsServerEntries) {
  SaveLogin("tok");
  server_.OnJSON("/api/skill/list",
                 {{"list", {EntryJSON("m", "MCP", ""), EntryJSON("s", "SKILL", "bob", "2.0.0")}},
                  {"total", 0}});
  auto list = GetRegistryProvider(Context())->GetSkillsList(Context(), {}, {});
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->Total, 2);  // the server's 0 means "not told"
  ASSERT_EQ(list->Entries.size(), 2u);
  const auto& m = list->Entries[0].Entry;
  EXPECT_EQ(m.Type, "mcp");
  // An empty authorName means no author, not an author with an empty name.
  EXPECT_FALSE(m.Author.has_value());
  const auto& s = list->Entries[1].Entry;
  // The exact text pins the key order as well as the mapping: tags become keywords, authorName is
  // nested under author, source is added and typeLabel is dropped.
  EXPECT_EQ(model::ToJSON(s).dump(),
            R"({"name":"s","description":"d-s","source":{"source":"server"},"type":"skill",)"
            R"("version":"2.0.0","author":{"name":"bob"},"keywords":["t1"],"downloadCount":7,)"
            R"("updatedAt":99,"canEdit":true})");
}

TEST_F(ProviderTest, LookupFillsTheLatestVersionPerIdentity) {
  // Both identities get the same detail, so the paths and headers are what differ.
  json detail = {{"entry", EntryJSON("demo", "SKILL", "bob")}, {"latest", "1.2.0"}};
  server_.OnJSON("/api/skill/detail", detail);
  server_.OnJSON("/api/skill/agent/skill/detail", detail);

  SaveLogin("tok");
  auto user = GetRegistryProvider(Context())->GetEntry(Context(), "demo", "9.9.9");
  ASSERT_TRUE(user) << user.error().message();
  // The wanted 9.9.9 is not echoed back; the entry carries the server's latest version.
  EXPECT_EQ(user->Entry.Version, "1.2.0");
  EXPECT_EQ(server_.Requests().back().Param("name"), "demo");

  // The login saved above is still there, but a device provider uses its own token and paths.
  auto device = GetDeviceRegistryProvider(Context(), "dev-token");
  EXPECT_EQ(device->ResourceAuthMode(), "device");
  ASSERT_TRUE(device->GetEntry(Context(), "demo", ""));
  auto seen = server_.Requests().back();
  EXPECT_EQ(seen.Path, "/api/skill/agent/skill/detail");
  EXPECT_EQ(seen.Header("device-token"), "dev-token");
}

TEST_F(ProviderTest, FetchPutsACheckedUnpackInPlace) {
  SaveLogin("tok");
  server_.OnFile("/api/skill/download", kArchive, tarx::Integrity(kArchive));
  fs::path target = ServerCache() / "demo" / "1.0.0";
  // Already in the target, so an unpack that only wrote over the old folder would leave this file
  // behind.
  WriteFile(target / "stale.txt", "from an earlier unpack");

  auto fetched =
      GetRegistryProvider(Context())->FetchResource(Context(), Entry("demo", "1.0.0"), {});
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(fetched->Parsed.LocalPath, target);
  EXPECT_EQ(fetched->Parsed.PluginJson.Name, "demo");
  model::LockSource server_source;
  server_source.Type = "server";
  // Equal to a source with nothing but its type set, so a server install records no other origin.
  EXPECT_EQ(fetched->Parsed.LockSource, server_source);
  // Exactly the archive's content: no stale file, no staging folder left beside it.
  EXPECT_THAT(CacheListing(),
              ::testing::ElementsAre("demo", "demo/1.0.0", "demo/1.0.0/.claude-plugin",
                                     "demo/1.0.0/.claude-plugin/plugin.json", "demo/1.0.0/skills",
                                     "demo/1.0.0/skills/demo", "demo/1.0.0/skills/demo/SKILL.md"));
  auto seen = server_.Requests().back();
  EXPECT_EQ(seen.Param("name"), "demo");
  EXPECT_EQ(seen.Param("version"), "1.0.0");
}

TEST_F(ProviderTest, FailedFetchesLeaveTheCacheAsItWas) {
  SaveLogin("tok");
  fs::path target = ServerCache() / "demo" / "1.0.0";
  WriteFile(target / "keep.txt", "an earlier good fetch");
  const std::string no_manifest = testsupport::Zip({testsupport::ZipFile("README.md", "hi")});
  // Unpacked at the target, ../../outside.txt would land beside "demo", where CacheListing would
  // show it.
  const std::string escaping = testsupport::Zip(
      {testsupport::ZipFile(".claude-plugin/plugin.json", testsupport::ManifestJson("demo")),
       testsupport::ZipFile("../../outside.txt", "x")});
  // The first body fails its checksum. The other two carry their own correct integrity, so they
  // pass that check and fail on their content. The empty message matches any error text: for the
  // escaping archive only the refusal and the untouched cache count.
  struct Case {
    std::string body, integrity, message;
  } cases[] = {
      {kArchive, "sha256-" + std::string(64, '0'),
       "tarball integrity 不符: 期望 sha256-" + std::string(64, '0') + ", 实际 " +
           tarx::Integrity(kArchive)},
      {no_manifest, tarx::Integrity(no_manifest), ".claude-plugin/plugin.json 不存在"},
      {escaping, tarx::Integrity(escaping), ""},
  };
  // One provider serves all cases, so a failed fetch must not spoil the next one either.
  auto p = GetRegistryProvider(Context());
  for (const auto& c : cases) {
    server_.OnFile("/api/skill/download", c.body, c.integrity);
    auto fetched = p->FetchResource(Context(), Entry("demo", "1.0.0"), {});
    ASSERT_FALSE(fetched) << c.message;
    EXPECT_THAT(fetched.error().message(), HasSubstr(c.message));
    EXPECT_THAT(CacheListing(), ::testing::ElementsAre("demo", "demo/1.0.0", "demo/1.0.0/keep.txt"))
        << c.message;
  }
}

TEST_F(ProviderTest, ADownloadLongerThanAnyArchiveCouldBeIsRefusedUnread) {
  SaveLogin("tok");
  fs::path target = ServerCache() / "demo" / "1.0.0";
  WriteFile(target / "keep.txt", "an earlier good fetch");
  // The declared length is one byte over the limit, which is enough to refuse the download before
  // its body.
  server_.On("/api/skill/download", [](const httplib::Request&, httplib::Response& res) {
    // Zeros for as long as the client reads; it should stop at the header.
    res.set_content_provider(static_cast<size_t>(tarx::kMaxArchiveSize) + 1,
                             "application/octet-stream",
                             [](size_t, size_t length, httplib::DataSink& sink) {
                               // Sent in pieces of at most 64 KiB, so the server never holds the
                               // whole body in memory.
                               std::string zeros(std::min<size_t>(length, 1 << 16), '\0');
                               return sink.write(zeros.data(), zeros.size());
                             });
  });
  auto fetched =
      GetRegistryProvider(Context())->FetchResource(Context(), Entry("demo", "1.0.0"), {});
  ASSERT_FALSE(fetched);
  EXPECT_THAT(fetched.error().message(),
              StartsWith("read tarball: 下载内容超过 " + std::to_string(tarx::kMaxArchiveSize)));
  EXPECT_THAT(CacheListing(), ::testing::ElementsAre("demo", "demo/1.0.0", "demo/1.0.0/keep.txt"));
}

TEST_F(ProviderTest, ADownloadWithoutIntegrityIsInstalledWithAWarning) {
  SaveLogin("tok");
  // The empty last argument leaves the download without an integrity value. For a login this gives
  // a warning only; a worker fetch without one fails.
  server_.OnFile("/api/skill/download", kArchive, "");
  std::ostringstream log;
  logx::ScopedCapture capture(log, false);
  auto fetched = GetRegistryProvider(Context())->FetchResource(Context(), Entry("demo", ""), {});
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(fetched->Parsed.LocalPath, ServerCache() / "demo");  // no version level
  EXPECT_THAT(log.str(), HasSubstr("⚠ 服务器未提供 demo 的 integrity,下载内容未经校验"));
}

TEST_F(ProviderTest, NamesThatAreNotOnePlainPathElementAreRefusedBeforeDownloading) {
  SaveLogin("tok");
  // Name and version become folder names in the cache, so "../evil" would leave it and "demo" with
  // version "." would mean the same folder as no version. Backslashes and line breaks are refused
  // too. An empty version is allowed, which leaves "a/b" to fail by its name alone.
  struct Case {
    std::string name, version;
  } cases[] = {{"../evil", "1.0.0"}, {"a/b", ""},   {"..", ""},       {"", "1.0.0"},
               {"demo", "../../x"},  {"demo", "."}, {"demo", "1\\2"}, {"de\nmo", "1"}};
  auto p = GetRegistryProvider(Context());
  for (const auto& c : cases) {
    auto fetched = p->FetchResource(Context(), Entry(c.name, c.version), {});
    ASSERT_FALSE(fetched) << c.name << "@" << c.version;
    EXPECT_THAT(fetched.error().message(), StartsWith("资源")) << c.name << "@" << c.version;
  }
  EXPECT_TRUE(server_.Requests().empty());
  // Not even an empty cache folder may be left by a refused name.
  EXPECT_FALSE(fs::exists(ServerCache()));
}

TEST_F(ProviderTest, WorkerFetchTakesTheVersionAndIntegrityFromTheDetail) {
  env_.Set("MAV_CLI_WORKER_TOKEN", "w");
  auto detail = [](const std::string& latest, const std::string& version,
                   const std::string& integrity) {
    // The extra braces around the version object make "versions" a list with one element.
    return json{{"entry", EntryJSON("demo", "SKILL", "")},
                {"latest", latest},
                {"versions", {{{"version", version}, {"integrity", integrity}}}}};
  };
  // The download itself brings no integrity, so the value in the detail is the only one to check
  // against.
  server_.OnFile("/worker/skill/download", kArchive, "");
  // Without a wanted version the latest is used, trimmed from " 1.0.0 " to "1.0.0"; an empty
  // latest is an error, and so is a wanted version missing from the list. A blank integrity stops
  // the fetch, and a wrong one is found by comparing it with the archive.
  struct Case {
    json detail;
    std::string wanted, error;
  } cases[] = {
      {detail(" 1.0.0 ", "1.0.0", tarx::Integrity(kArchive)), "", ""},
      {detail("", "1.0.0", tarx::Integrity(kArchive)), "", "Worker Skill 详情未返回 latest 版本"},
      {detail("1.0.0", "1.0.0", tarx::Integrity(kArchive)), "2.0.0",
       "Worker Skill 详情中不存在版本 2.0.0"},
      {detail("1.0.0", "1.0.0", "  "), "", "Worker Skill demo@1.0.0 未返回 integrity"},
      {detail("1.0.0", "1.0.0", "sha256-bad"), "", "tarball integrity 不符: 期望 sha256-bad"},
  };
  auto p = GetRegistryProvider(Context());
  for (const auto& c : cases) {
    server_.OnJSON("/worker/skill/detail", c.detail);
    auto fetched = p->FetchResource(Context(), Entry("demo", c.wanted), {});
    if (c.error.empty()) {
      ASSERT_TRUE(fetched) << fetched.error().message();
      // The detail is asked for first, so the last request is the download, with the version found
      // there.
      auto seen = server_.Requests().back();
      EXPECT_EQ(seen.Path, "/worker/skill/download");
      EXPECT_EQ(seen.Param("version"), "1.0.0");
    } else {
      ASSERT_FALSE(fetched) << c.error;
      EXPECT_THAT(fetched.error().message(), StartsWith(c.error));
    }
  }
}

TEST_F(ProviderTest, DeviceFetchChecksTheVersionDetailsIntegrity) {
  // The version detail and the download disagree on purpose: the download names the archive's true
  // integrity, the detail a different one. The fetch must fail, which shows that the detail's
  // value is checked.
  server_.OnJSON("/api/skill/agent/skill/version/detail",
                 {{"version", "1.0.0"}, {"integrity", "sha256-" + std::string(64, 'f')}});
  server_.OnFile("/api/skill/agent/skill/download", kArchive, tarx::Integrity(kArchive));
  auto fetched = GetDeviceRegistryProvider(Context(), "dev")
                     ->FetchResource(Context(), Entry("demo", "1.0.0"), {});
  ASSERT_FALSE(fetched);
  EXPECT_THAT(fetched.error().message(), StartsWith("tarball integrity 不符"));
  EXPECT_EQ(server_.Requests().back().Header("device-token"), "dev");
}

}  // namespace
}  // namespace hivekit::registry
