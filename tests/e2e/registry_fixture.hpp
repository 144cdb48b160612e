// End-to-end tests against the project's own registry server: it runs in the
// test process on 127.0.0.1 with an ephemeral port, and every hivekit run is
// pointed at it through HIVEKIT_API_URL/HIVEKIT_WEB_URL.
#pragma once

#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "authstore/authstore.hpp"
#include "build_settings.hpp"
#include "cli/entry.hpp"
#include "e2e/e2e.hpp"
#include "registry-server/server.hpp"
#include "registry/registry.hpp"
#include "source/source.hpp"

namespace hivekit::e2e {

// Identities the server knows from the start: user alice (login token
// "t-alice"), worker token "w-1". The browser login page approves as alice.
class RegistryTest : public HivekitTest {
 protected:
  void SetUp() override {
    HivekitTest::SetUp();
    if (HasFatalFailure()) return;
    data_ = home() / "registry-data";
    registryserver::Options opts;
    opts.DataDir = data_;
    opts.TestControl = true;
    opts.AutoApproveUser = "alice";
    registryserver::SeedUser alice;
    alice.Name = "alice";
    alice.Token = "t-alice";
    opts.Preload.Users.push_back(alice);
    registryserver::SeedWorker worker;
    worker.Token = "w-1";
    worker.Name = "ci";
    opts.Preload.Workers.push_back(worker);
    auto server = registryserver::Server::Start(std::move(opts));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);

    // A browser that opens the login page the way a user would; the server
    // approves the code as alice.
    browser_ = home() / "fake-browser";
    std::ofstream(browser_) << "#!/bin/sh\nexec curl -s -o /dev/null \"$1\"\n";
    std::filesystem::permissions(browser_, std::filesystem::perms(0755));
  }
  void TearDown() override {
    if (server_) server_->Stop();
    HivekitTest::TearDown();
  }

  // Runs hivekit against the server (plus `extra_env`).
  testing::ProcessResult RunR(const std::vector<std::string>& args,
                              std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env{"HIVEKIT_API_URL=" + server_->URL(),
                                 "HIVEKIT_WEB_URL=" + server_->URL(),
                                 "BROWSER=" + browser_.string()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return Run(args, env);
  }

  // Leaves the sandbox user logged in as alice, as a finished browser login
  // does: her login in the credential file where the built program looks,
  // without waiting through the login poll.
  void Login() {
    authstore::LarkLoginUser alice;
    alice.Token = "t-alice";
    alice.Username = "alice";
    alice.UserID = "u-alice";
    const std::filesystem::path file = cli::IsProductionEnv(build::kServerEnv)
                                           ? home() / ".mav_auth_info"
                                           : home() / ".mav_cli" / "test_auth_info";
    auto saved = authstore::Save(alice, file);
    ASSERT_TRUE(saved) << saved.error().message();
  }

  // A test-control request; `body` empty for GET/DELETE.
  nlohmann::json Control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr) {
    httplib::Client cli(server_->URL());
    auto send = [&] {
      if (method == "POST") return cli.Post(path, body.dump(), "application/json");
      if (method == "DELETE") return cli.Delete(path);
      return cli.Get(path);
    };
    httplib::Result res = send();
    if (!res || res->body.empty()) return nullptr;
    return nlohmann::json::parse(res->body, nullptr, false);
  }

  // Switches on one fault (see the server's README for the kinds).
  void Fault(const nlohmann::json& fault) { Control("POST", "/__control/faults", fault); }

  // Publishes the package folder `dir` as alice; `type` is the server's type
  // code to declare ("" lets the server default to a skill).
  void Publish(const std::filesystem::path& dir, const std::string& type = "") {
    auto parsed = source::ParseLocalSource(dir);
    ASSERT_TRUE(parsed) << parsed.error().message();
    registry::LocalPackage pkg{dir, parsed->PluginJson, type, {}};
    auto published = registry::NewServerProvider(URL(), "t-alice")
                         .Publish(Context::Background(), pkg, registry::PublishOptions{});
    ASSERT_TRUE(published) << published.error().message();
  }

  const std::string& URL() const { return server_->URL(); }
  const std::filesystem::path& data_dir() const { return data_; }

 private:
  std::filesystem::path data_, browser_;
  std::unique_ptr<registryserver::Server> server_;
};

}  // namespace hivekit::e2e
