// The self-update as a user meets it, on a sandbox home against a release site
// on 127.0.0.1: the install script lays out a managed installation, a start of
// it finds a newer build, verifies and installs it and switches the shim, and
// the next start of the new version announces it. Refused downloads are
// counted and change nothing; after three the user is told how to reinstall.
// The "newer build" is the same program linked with another version.
#include <gmock/gmock.h>
#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "e2e/e2e.hpp"
#include "support/local_http_server.hpp"

namespace hivekit::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs real processes against an HTTP server inside the test and judges them by their output and
// the files they leave. Offer fills files_, which the server's handler reads under mu_, and RunExe
// starts the install script, the shim or the binary with an environment that points at that
// server. An update started through the shim goes on after RunExe returns, so tests use WaitFor
// before they read the shim, the state file or the log. Each Offer replaces the one manifest, so
// it must come before the run that is to see it.
constexpr char kOld[] = HIVEKIT_THIS_VERSION;
constexpr char kNew[] = HIVEKIT_NEXT_VERSION;

// A file that cannot be opened gives an empty string, not an error, so a caller that depends on
// the content has to check for it, as SetUp does for the newer build.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before a
  // caller changes the mode or runs the file. An existing file is truncated, and a symbolic link
  // is written through to its target.
  std::ofstream(p, std::ios::binary) << text;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // One call hashes the whole buffer and sets len to the digest's length, 32 bytes for SHA-256.
  EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: a byte 0xAF gives index 10, 'a', then index 15, 'f'. The 32 bytes become 64
    // lowercase digits, the length the wrong digests in the tests also have.
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// The values are pasted in without escaping, so version and sha must hold no quotes or
// backslashes. The size goes in as a bare number, also when it is 0.
std::string Manifest(const std::string& version, const std::string& sha, std::size_t size) {
  return R"({"version": ")" + version +
         R"(", "files": {"linux_amd64": {"name": )"
         R"("hivekit_linux_amd64", "sha256": ")" +
         sha + R"(", "size": )" + std::to_string(size) + "}}}";
}

// The tests compare this text byte for byte with what the installer and the update write. $HOME is
// left for the shell to expand, so the shim follows the sandbox home that RunExe passes, and exec
// makes the program's exit code the shim's own.
std::string ShimFor(const std::string& version) {
  return "#!/bin/sh\nHIVEKIT_FORCE_CLI=1\nexport HIVEKIT_FORCE_CLI\n"
         "exec \"$HOME/.local/share/hivekit/versions/" +
         version + "/hivekit\" \"$@\"\n";
}

class SelfUpdateTest : public HivekitTest {
 protected:
  void SetUp() override {
    HivekitTest::SetUp();
    // A fatal assertion in the base returns from the base's SetUp alone; without this check the
    // lines below would still run.
    if (HasFatalFailure()) return;
    binary_ = std::getenv("HIVEKIT_BINARY");
    old_bytes_ = Slurp(binary_);
    new_bytes_ = Slurp(HIVEKIT_NEXT_BINARY);
    // Slurp turns an unreadable path into an empty string, which would otherwise be offered as a
    // valid download of 0 bytes.
    ASSERT_FALSE(new_bytes_.empty()) << HIVEKIT_NEXT_BINARY;
    server_ = std::make_unique<testsupport::LocalHttpServer>([this](httplib::Server& s) {
      s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        // Counted before the lookup, so a request answered with 404 counts too, and Hits() == 0
        // means that no GET arrived at all.
        ++hits_;
        auto it = files_.find(req.path);
        if (it == files_.end()) {
          res.status = 404;
          return;
        }
        res.set_content(it->second, "application/octet-stream");
      });
    });
  }
  void TearDown() override {
    // The handler uses mu_, files_ and hits_, which are declared after server_ and so would be
    // destroyed before it. Dropping the server here ends its use of them first; when SetUp stopped
    // early the pointer is null and this does nothing.
    server_.reset();
    HivekitTest::TearDown();
  }

  // The site offers `version` with `bytes`, described by `sha` and `size`.
  void Offer(const std::string& version, const std::string& bytes, const std::string& sha,
             std::size_t size) {
    // Manifest and binary change under one lock, so no request sees the new manifest while its
    // binary is still absent. Binaries of versions offered earlier stay available.
    std::lock_guard lock(mu_);
    files_["/latest.json"] = Manifest(version, sha, size);
    files_["/" + version + "/hivekit_linux_amd64"] = bytes;
  }
  void Offer(const std::string& version, const std::string& bytes) {
    Offer(version, bytes, Sha256Hex(bytes), bytes.size());
  }
  int Hits() {
    std::lock_guard lock(mu_);
    return hits_;
  }

  // Updates on, against the local site.
  std::vector<std::string> UpdateEnv() const {
    // RunExe applies these before its own extra entries, so a test can replace each of them. The
    // address ends in a slash here, while the release-site test expects it recorded and reported
    // without one.
    return {"HIVEKIT_NO_UPDATE=", "HIVEKIT_INSTALL_BASE_URL=" + server_->URL() + "/",
            "HIVEKIT_UPDATE_DELAY_MS=0"};
  }
  testing::ProcessResult RunExe(const fs::path& exe, const std::vector<std::string>& args,
                                const std::vector<std::string>& extra = {}) {
    // The environment is built from nothing instead of inherited, so settings of the machine
    // running the tests do not reach the program. Just the sanitizer options are passed on.
    std::vector<std::string> env{"HOME=" + home().string(),
                                 "NO_COLOR=", "PATH=/usr/local/bin:/usr/bin:/bin"};
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
    std::vector<std::string> overrides = UpdateEnv();
    overrides.insert(overrides.end(), extra.begin(), extra.end());
    for (const std::string& e : overrides) {
      // The name keeps its '=', so that HOME= does not match a longer name such as HOME_X=. With
      // HIVEKIT_NO_UPDATE=1 in extra, the empty HIVEKIT_NO_UPDATE= from UpdateEnv is erased before
      // the new entry is added. Every entry must contain '=': without it the name would be empty
      // and match the whole list.
      std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
      env.push_back(e);
    }
    return testing::RunProcess(exe.string(), args, env);
  }

  fs::path Versions() const { return home() / ".local/share/hivekit/versions"; }
  fs::path Shim() const { return home() / ".local/bin/hivekit"; }
  fs::path Log() const { return home() / ".hivekit/update.log"; }
  fs::path StateFile() const { return home() / ".hivekit/.last-version-check"; }
  // Exceptions are off for the parse: an absent or incomplete file gives a discarded value, on
  // which contains() is false.
  nlohmann::json State() const { return nlohmann::json::parse(Slurp(StateFile()), nullptr, false); }
  // The log holds one JSON document per line, the newest last. No log gives an empty list; a line
  // that is not JSON throws and fails the test.
  std::vector<nlohmann::json> LogEntries() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(Slurp(Log()));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // The managed installation of the old version, laid out by hand.
  void InstallOld() {
    Put(Versions() / kOld / "hivekit", old_bytes_);
    // Put creates a plain file without execute permission, so the program and the shim both need
    // this before they can be started.
    fs::permissions(Versions() / kOld / "hivekit", fs::perms::owner_all);
    Put(Shim(), ShimFor(kOld));
    fs::permissions(Shim(), fs::perms::owner_all);
  }

  // The background process is detached; it is done when `done` holds.
  bool WaitFor(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      // The condition alone is not enough, since the process may still be working after it wrote
      // the file being watched; the lock must be gone as well. Before the process has taken its
      // lock there is none either, so `done` must be something that does not hold yet when the
      // wait begins.
      if (done() && !fs::exists(home() / ".hivekit/update.lock")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string binary_, old_bytes_, new_bytes_;
  std::unique_ptr<testsupport::LocalHttpServer> server_;
  // Guards files_ and hits_, which the server's handler and the test's own thread both use.
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  int hits_ = 0;
};

TEST_F(SelfUpdateTest, InstallScriptThenUpdateThenAnnouncement) {
  // The install script lays out the same installation the self-update keeps.
  Offer(kOld, old_bytes_);
  auto installed = RunExe("/bin/sh", {HIVEKIT_SOURCE_DIR "/scripts/install.sh"});
  ASSERT_EQ(installed.ExitCode, 0) << installed.Err;
  EXPECT_EQ(Slurp(Versions() / kOld / "hivekit"), old_bytes_);
  EXPECT_EQ(Slurp(Shim()), ShimFor(kOld));

  // A start of the managed program hands the update to the background.
  Offer(kNew, new_bytes_);
  auto first = RunExe(Shim(), {"--version"});
  ASSERT_EQ(first.ExitCode, 0) << first.Err;
  EXPECT_THAT(first.Out, HasSubstr(kOld));
  // No update has run in this home, so the log's first appearance marks the end of this one.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(Log()); })) << "no update recorded";

  EXPECT_EQ(Slurp(Versions() / kNew / "hivekit"), new_bytes_);
  EXPECT_EQ(Slurp(Shim()), ShimFor(kNew));
  // The old version's folder stays beside the new one; the switch consists of rewriting the shim.
  EXPECT_EQ(Slurp(Versions() / kOld / "hivekit"), old_bytes_);
  auto entries = LogEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["from"], kOld);
  EXPECT_EQ(entries[0]["to"], kNew);
  EXPECT_EQ(entries[0]["ok"], true);
  auto state = State();
  EXPECT_EQ(state["latest"], kNew);
  EXPECT_EQ(state["failCount"], 0);
  // The mark outlives the update itself. The new version's first start uses it up, as the check
  // further down shows.
  EXPECT_TRUE(state.contains("updateInProgress"));

  // The next start runs the new version, which announces itself once.
  const std::string checked = state["checkedAt"];
  // The state file exists by now, so waiting for it would prove nothing. The next check is
  // recognised by a checkedAt that differs from the value kept above.
  auto next = RunExe(Shim(), {"--version"});
  ASSERT_EQ(next.ExitCode, 0) << next.Err;
  EXPECT_THAT(next.Out, HasSubstr(kNew));
  EXPECT_THAT(next.Err, HasSubstr(std::string("hivekit 已自动升级到 ") + kNew));
  // Its own background check finds nothing newer.
  ASSERT_TRUE(WaitFor([&] { return State()["checkedAt"] != checked; }));
  EXPECT_FALSE(State().contains("updateInProgress"));
  // Read before the run: its background check may be done before the run returns.
  const std::string checked2 = State()["checkedAt"];
  auto again = RunExe(Shim(), {"--version"});
  EXPECT_THAT(again.Err, Not(HasSubstr("已自动升级")));
  ASSERT_TRUE(WaitFor([&] { return State()["checkedAt"] != checked2; }));
  // A check that finds nothing newer writes no log entry, so the one from the update is still
  // alone.
  EXPECT_EQ(LogEntries().size(), 1u);
}

// The install script reads latest.json as the program does: the top-level
// version, whatever other platforms' entries hold and wherever the keys stand.
// A failed install leaves nothing behind, not even the folders it made.
TEST_F(SelfUpdateTest, InstallScriptReadsTheManifestAsTheProgramDoesAndLeavesNothingOnFailure) {
  const std::string sha = Sha256Hex(old_bytes_);
  // A correct entry for the old binary. The case that offers 9.9.9 uses it too, so there the
  // version is the wrong part: the server holds no file under /9.9.9/ and answers 404.
  const std::string asset = R"("linux_amd64": {"name": "hivekit_linux_amd64", "sha256": ")" + sha +
                            R"(", "size": )" + std::to_string(old_bytes_.size()) + "}";
  struct Case {
    const char* name;
    std::string manifest;
    bool installs;
  };
  // The order matters. The home is not emptied between cases, and a refused install is recognised
  // by .local not existing, so the case that installs has to come last.
  const Case cases[] = {
      {"a version that is not offered", R"({"version": "9.9.9", "files": {)" + asset + "}}", false},
      {"a digest that does not match",
       R"({"version": ")" + std::string(kOld) +
           R"(", "files": {"linux_amd64": {"name": "hivekit_linux_amd64", "sha256": ")" +
           std::string(64, 'a') + R"("}}})",
       false},
      {"not JSON", R"({"version": ")" + std::string(kOld) + R"(", )", false},
      {"another platform's entry carries a version",
       R"({"version": ")" + std::string(kOld) + R"(", "files": {)" + asset +
           R"(, "darwin_arm64": {"name": "hivekit_darwin_arm64", "version": "9.9.9"}},)"
           R"( "notes": {"version": "8.8.8"}})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block releases the lock before the script runs. Held any longer, it would block
      // the handler while this thread waits for the script.
      std::lock_guard lock(mu_);
      files_["/latest.json"] = c.manifest;
      files_[std::string("/") + kOld + "/hivekit_linux_amd64"] = old_bytes_;
    }
    auto run = RunExe("/bin/sh", {HIVEKIT_SOURCE_DIR "/scripts/install.sh"});
    if (!c.installs) {
      EXPECT_NE(run.ExitCode, 0) << run.Out;
      EXPECT_FALSE(fs::exists(home() / ".local")) << run.Err;
      continue;
    }
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(Slurp(Versions() / kOld / "hivekit"), old_bytes_);
    EXPECT_EQ(Slurp(Shim()), ShimFor(kOld));
    std::vector<std::string> versions;
    for (const auto& e : fs::directory_iterator(Versions()))
      versions.push_back(e.path().filename());
    // Exactly one folder: a leftover from unpacking or from another platform's 9.9.9 would show up
    // here.
    EXPECT_EQ(versions, std::vector<std::string>{kOld});
  }
}

TEST_F(SelfUpdateTest, InstallScriptNeverReplacesACommandThatIsNotItsShim) {
  Offer(kOld, old_bytes_);
  struct Case {
    const char* name;
    std::function<void()> make;
    bool replaced;
  };
  const Case cases[] = {
      {"a program", [&] { Put(Shim(), old_bytes_); }, false},
      {"a link",
       [&] {
         fs::create_directories(Shim().parent_path());
         fs::create_symlink(binary_, Shim());
       },
       false},
      {"the shim of another version", [&] { Put(Shim(), ShimFor("0.0.1")); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This also protects the program under test: the link of the second case points at binary_,
    // and writing the third case's shim through it would overwrite that binary. remove_all deletes
    // the link, not its target.
    fs::remove_all(home() / ".local");
    c.make();
    auto what = [&] {
      // A link is compared by its target, since Slurp would follow it and miss that the link had
      // been replaced by a copy of the same program.
      return fs::is_symlink(Shim()) ? fs::read_symlink(Shim()).string() : Slurp(Shim());
    };
    const std::string before = what();
    // The count runs on across the cases, so each one compares with its own starting value.
    const int hits = Hits();
    auto run = RunExe("/bin/sh", {HIVEKIT_SOURCE_DIR "/scripts/install.sh"});
    if (c.replaced) {
      ASSERT_EQ(run.ExitCode, 0) << run.Err;
      EXPECT_EQ(Slurp(Shim()), ShimFor(kOld));
      continue;
    }
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_THAT(run.Err, HasSubstr(Shim().string() +
                                   " exists and is not the command shim this installer writes:\n"));
    EXPECT_THAT(run.Err, HasSubstr("Nothing was installed. Move it away and run the installer "
                                   "again, for example:\n  mv " +
                                   Shim().string() + " " + Shim().string() + ".old\n"));
    EXPECT_EQ(what(), before);
    EXPECT_FALSE(fs::exists(Versions()));
    EXPECT_EQ(Hits(), hits) << "nothing is fetched";
  }
}

// The release site named when installing is where the installed program looks
// for updates later, without being told again; doctor says so.
TEST_F(SelfUpdateTest, TheReleaseSiteNamedAtInstallIsWhereUpdatesComeFrom) {
  Offer(kOld, old_bytes_);
  auto installed = RunExe("/bin/sh", {HIVEKIT_SOURCE_DIR "/scripts/install.sh"});
  ASSERT_EQ(installed.ExitCode, 0) << installed.Err;
  EXPECT_THAT(installed.Out, HasSubstr(std::string("hivekit ") + kOld + " installed: the program " +
                                       (Versions() / kOld / "hivekit").string() + ", the command " +
                                       Shim().string() + "\n"));
  EXPECT_EQ(Slurp(home() / ".local/share/hivekit/release-site"), server_->URL() + "\n");

  // RunExe replaces the default address with this empty one. The program must treat empty as not
  // set, or it could not report the address as coming from the installation.
  const std::string unset = "HIVEKIT_INSTALL_BASE_URL=";
  // Updates are off so that this start leaves no background process behind, and the API address
  // stays on the local machine.
  auto doctor = RunExe(Shim(), {"doctor", "--json"},
                       {unset, "HIVEKIT_NO_UPDATE=1", "HIVEKIT_API_URL=http://127.0.0.1:1"});
  auto report = nlohmann::json::parse(doctor.Out, nullptr, false);
  EXPECT_EQ(report["data"]["releaseSite"],
            nlohmann::json({{"url", server_->URL()}, {"from", "installation"}}))
      << doctor.Out;
  auto text = RunExe(Shim(), {"doctor"},
                     {unset, "HIVEKIT_NO_UPDATE=1", "HIVEKIT_API_URL=http://127.0.0.1:1"});
  EXPECT_THAT(text.Out, HasSubstr("\n  发布站点: " + server_->URL() + " (安装时记录)\n"));

  Offer(kNew, new_bytes_);
  // With the variable empty, the file written at install time is what leads this start to the
  // test's server.
  auto first = RunExe(Shim(), {"--version"}, {unset});
  ASSERT_EQ(first.ExitCode, 0) << first.Err;
  ASSERT_TRUE(WaitFor([&] { return fs::exists(Log()); })) << "no update recorded";
  EXPECT_EQ(LogEntries().back()["ok"], true) << LogEntries().back();
  EXPECT_EQ(Slurp(Shim()), ShimFor(kNew));
}

TEST_F(SelfUpdateTest, StartsInQuickSuccessionLeaveTheReleaseSiteToTheFirstOnesUpdate) {
  InstallOld();
  Offer(kOld, old_bytes_);
  // The background updates wait, holding the lock, while the starts that follow
  // at once run; only one of them asks the release site.
  for (int i = 0; i < 3; ++i) {
    // The delay must outlast all three starts. Hits() is still 0 afterwards because the first
    // update is waiting with the lock held.
    auto r = RunExe(Shim(), {"--version"}, {"HIVEKIT_UPDATE_DELAY_MS=5000"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
  }
  EXPECT_EQ(Hits(), 0);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(StateFile()); }));
  // The single request is for the manifest. It offers the version already installed, so no binary
  // is fetched, and the other two starts added no request.
  EXPECT_EQ(Hits(), 1);
  EXPECT_EQ(State()["latest"], kOld);
}

TEST_F(SelfUpdateTest, RefusedDownloadsChangeNothingAndThreeGiveTheReinstallHint) {
  InstallOld();
  const fs::path old_exe = Versions() / kOld / "hivekit";
  const std::string good = Sha256Hex(new_bytes_);
  const std::string bad(64, '0');
  struct Attempt {
    std::string sha;
    std::size_t size;
    std::string error;
  };
  // The first row gives size 0 and still ends in the digest error, not a size error. The second
  // has the right digest but claims 7 bytes too many, so the size alone is enough to refuse it.
  const Attempt attempts[] = {
      {bad, 0, "sha256 mismatch: expected " + bad + ", got " + good},
      {good, new_bytes_.size() + 7,
       "downloaded size mismatch: expected " + std::to_string(new_bytes_.size() + 7) + ", got " +
           std::to_string(new_bytes_.size())},
      {bad, new_bytes_.size(), "sha256 mismatch: expected " + bad + ", got " + good},
  };
  int n = 0;
  for (const Attempt& a : attempts) {
    ++n;
    Offer(kNew, new_bytes_, a.sha, a.size);
    // The background half, run in the foreground so the test sees it end.
    auto r = RunExe(old_exe, {"__selfupdate-apply", kOld});
    // A refused download still exits with 0; the failure shows in the state file and the log. The
    // same version is tried again each time, and failCount goes 1, 2, 3.
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_FALSE(fs::exists(Versions() / kNew)) << n;
    EXPECT_EQ(Slurp(Shim()), ShimFor(kOld)) << n;
    EXPECT_EQ(Slurp(old_exe), old_bytes_) << n;
    EXPECT_EQ(State()["failCount"], n);
    auto entries = LogEntries();
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(entries.back()["ok"], false);
    EXPECT_EQ(entries.back()["to"], kNew);
    EXPECT_EQ(entries.back()["error"], a.error);
  }
  std::vector<std::string> bin_files;
  for (const auto& e : fs::directory_iterator(Shim().parent_path()))
    bin_files.push_back(e.path().filename());
  // The shim's folder holds the shim and nothing else, so no temporary file was left there by the
  // three attempts.
  EXPECT_EQ(bin_files, std::vector<std::string>{"hivekit"});

  // Any start now tells the user how to reinstall (this copy is not managed,
  // so nothing else happens).
  auto hinted = RunExe(binary_, {"--version"});
  EXPECT_THAT(hinted.Err, HasSubstr("hivekit 自动更新连续失败 3 次，可重新运行一键安装脚本修复：\n"
                                    "  curl -fsSL https://"));
  EXPECT_THAT(hinted.Err, HasSubstr(" | sh\n"));

  // doctor shows the real history.
  auto doctor = RunExe(binary_, {"doctor"}, {"HIVEKIT_API_URL=http://127.0.0.1:1"});
  EXPECT_THAT(doctor.Out + doctor.Err,
              HasSubstr(std::string(kOld) + " → " + kNew + "  (sha256 mismatch: expected "));
}

TEST_F(SelfUpdateTest, ACopyOutsideTheInstallationNeverUpdates) {
  // A newer version is on offer, so the absence of requests comes from where the program lies and
  // not from a lack of updates.
  Offer(kNew, new_bytes_);
  auto r = RunExe(binary_, {"__selfupdate-apply", kOld});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  auto v = RunExe(binary_, {"--version"});
  EXPECT_EQ(v.ExitCode, 0) << v.Err;
  EXPECT_EQ(Hits(), 0);
  EXPECT_FALSE(fs::exists(home() / ".hivekit"));
  EXPECT_FALSE(fs::exists(home() / ".local"));
}

TEST_F(SelfUpdateTest, ReleaseSiteOverPlainHttpElsewhereIsRefusedAndLogged) {
  InstallOld();
  auto r = RunExe(Versions() / kOld / "hivekit", {"__selfupdate-apply", kOld},
                  {"HIVEKIT_INSTALL_BASE_URL=http://releases.example.com/hivekit"});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  auto entries = LogEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["error"],
            "release site must use https: http://releases.example.com/hivekit");
  EXPECT_EQ(State()["failCount"], 1);
}

}  // namespace
}  // namespace hivekit::e2e
