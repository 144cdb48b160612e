// What every end-to-end test shares: the built executable and a sandbox home.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/run_process.hpp"

namespace hivekit::e2e {

// Runs the built hivekit with a fresh, empty HOME, no colours and no update
// check, so nothing reaches the real home or the network.
class HivekitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("HIVEKIT_BINARY");
    ASSERT_TRUE(bin != nullptr && *bin != '\0') << "HIVEKIT_BINARY must name the built hivekit";
    binary_ = bin;
    std::string tmpl = (std::filesystem::temp_directory_path() / "hivekit-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
  }

  // `extra_env` entries ("NAME=value") are added to, or override, the sandbox's.
  testing::ProcessResult Run(const std::vector<std::string>& args,
                             const std::vector<std::string>& extra_env = {}) {
    return testing::RunProcess(binary_, args, Environment(extra_env), std::chrono::seconds(60),
                               stderr_on_terminal_, run_as_ ? &*run_as_ : nullptr,
                               interrupt_ ? &*interrupt_ : nullptr);
  }

  // The environment Run gives the program.
  std::vector<std::string> Environment(const std::vector<std::string>& extra_env = {}) const {
    std::vector<std::string> env{"HOME=" + home_.string(), "NO_COLOR=", "HIVEKIT_NO_UPDATE=1",
                                 "PATH=/usr/local/bin:/usr/bin:/bin"};
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
    for (const std::string& e : extra_env) {
      std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
      env.push_back(e);
    }
    return env;
  }
  const std::string& binary() const { return binary_; }

  // Later runs get a pseudo-terminal as standard error (as a user at a shell).
  void StderrOnTerminal(bool on) { stderr_on_terminal_ = on; }
  // Later runs run as that user.
  void RunAs(testing::RunAs user) { run_as_ = user; }
  // Later runs get `signal` once `when` holds; none when `when` is empty.
  void InterruptWhen(std::function<bool()> when, int signal = SIGINT) {
    interrupt_.reset();
    if (when) interrupt_ = testing::Interrupt{std::move(when), signal};
  }

  const std::filesystem::path& home() const { return home_; }

 private:
  std::string binary_;
  std::filesystem::path home_;
  bool stderr_on_terminal_ = false;
  std::optional<testing::RunAs> run_as_;
  std::optional<testing::Interrupt> interrupt_;
};

}  // namespace hivekit::e2e
