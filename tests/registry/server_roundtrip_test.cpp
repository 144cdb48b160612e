// Publish, search and fetch against the project's local registry server.

#include <gtest/gtest.h>

#include <filesystem>

#include "authstore/authstore.hpp"
#include "registry-server/server.hpp"
#include "registry/registry.hpp"
#include "support/git_fixture.hpp"
#include "support/home_sandbox.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::registry {
namespace {

namespace fs = std::filesystem;
using testsupport::HomeSandbox;
using testsupport::ScopedEnv;
using testsupport::ScratchDir;

// The same provider publishes, searches and fetches, so what the client sends and what it can read
// back are checked against each other.
TEST(ServerRoundTripTest, PublishedPackageIsFoundAndFetched) {
  HomeSandbox home;
  ScopedEnv env;
  // Cleared so that values inherited from the calling shell cannot influence the provider.
  for (const char* name : {"MAV_CLI_TEST", "MAV_CLI_WORKER_TOKEN", "HIVEKIT_CREDENTIAL_KEY"})
    env.Unset(name);
  // Declared before the server and so destroyed after it, which keeps the data folder in place for
  // as long as the server exists.
  ScratchDir data;
  registryserver::Options opts;
  opts.DataDir = data.path();
  registryserver::SeedUser alice;
  alice.Name = "alice";
  alice.Token = "t-alice";
  opts.Preload.Users.push_back(alice);
  auto server = registryserver::Server::Start(std::move(opts));
  ASSERT_TRUE(server) << server.error().message();
  // The address is known only once the server has started, and it has to be set before the
  // provider is created.
  env.Set("HIVEKIT_API_URL", (*server)->URL());
  env.Set("HIVEKIT_WEB_URL", (*server)->URL());

  authstore::LarkLoginUser login;
  // This is the token seeded above, so the server takes the provider's requests as coming from
  // alice.
  login.Token = "t-alice";
  login.UserID = "u-alice";
  ASSERT_TRUE(authstore::Save(login));

  ScratchDir pkg;
  fs::path dir = testsupport::SkillFolder(pkg.path() / "hello", "hello").path();
  LocalPackage package{dir, {}, "skill", {}};
  package.PluginJson.Name = "hello";
  package.PluginJson.Version = "1.0.0";
  package.PluginJson.Description = "greets";
  package.PluginJson.Author.Name = "alice";
  package.PluginJson.Tags = {"greet"};
  package.PluginJson.Keywords = {"greet", " hello "};

  auto provider = GetRegistryProvider(Context());
  PublishOptions publish;
  publish.ReleaseNotes = {"first"};
  auto published = provider->Publish(Context(), package, publish);
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_EQ(published->Name, "hello");
  EXPECT_EQ(published->Version, "1.0.0");

  FindFilters filters;
  filters.Query = "hello";
  auto list = provider->GetSkillsList(Context(), filters, {});
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->Entries.size(), 1u);
  EXPECT_EQ(list->Entries[0].Entry.Type, "skill");
  // " hello " comes back without its blanks, and "greet", given both as a tag and as a keyword,
  // appears once.
  EXPECT_EQ(list->Entries[0].Entry.Keywords, (std::vector<std::string>{"greet", "hello"}));

  auto entry = provider->GetEntry(Context(), "hello", "");
  ASSERT_TRUE(entry) << entry.error().message();
  auto fetched = provider->FetchResource(Context(), entry->Entry, {});
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(fetched->Parsed.PluginJson.Name, "hello");
  // Either layout is accepted: a SKILL.md at the root or a skills folder.
  EXPECT_TRUE(fs::exists(fetched->Parsed.LocalPath / "SKILL.md") ||
              fs::exists(fetched->Parsed.LocalPath / "skills"));
}

}  // namespace
}  // namespace hivekit::registry
