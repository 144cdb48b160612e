/*
 * Exercises the self-update path from the check at program start to a finished install, inside a
 * throwaway home folder so that real installs are not touched. The start check reads and writes a
 * small state file, looks at the update lock and hands the running version to a spawn callback,
 * which the tests replace by a recorder. ApplyLatest is driven against a local HTTP server holding
 * latest.json and the binaries; a good release must end in a new version folder, a rewritten shim
 * and a daemon restart, a refused one in no change. Lock ages are simulated through file times or
 * a passed-in clock, so no test waits for minutes to pass.
 */
#include "selfupdate/selfupdate.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>

#include "base/strings.hpp"
#include "logx/logx.hpp"
#include "support/dead_process.hpp"
#include "support/home_sandbox.hpp"
#include "support/local_http_server.hpp"
#include "support/scoped_env.hpp"

namespace hivekit::selfupdate {
namespace {

namespace fs = std::filesystem;
using testsupport::HomeSandbox;
using testsupport::LocalHttpServer;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Sets (or, with nullopt, removes) one environment variable for a scope.
using testsupport::ScopedEnv;

// Writes two lower-case hex digits per digest byte, so SHA-256 gives 64 characters. The refusal
// test compares this text with the digest in the error message, so the case of the letters matters
// there.
std::string Sha256Hex(std::string_view bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += Sprintf("%02x", d[i]);
  return out;
}

// Builds a latest.json with two platforms. The windows entry carries neither digest nor size, so
// an install that succeeds with this manifest also shows that an incomplete entry for another
// platform does no harm. The views need not end in a NUL byte, hence the explicit int lengths for
// each %.*s.
std::string Manifest(std::string_view version, std::string_view name, std::string_view sha,
                     long long size) {
  return Sprintf(R"({"version": "%.*s", "files": {"windows_amd64": {"name": "x.exe"},
    "linux_amd64": {"name": "%.*s", "sha256": "%.*s", "size": %lld}}})",
                 static_cast<int>(version.size()), version.data(), static_cast<int>(name.size()),
                 name.data(), static_cast<int>(sha.size()), sha.data(), size);
}

// The suffix after - or + must be non-empty and hold only characters allowed there: 2.4.10-rc-1
// style hyphens pass, while an underscore, a slash or a trailing blank fail. The slash matters
// because the version becomes a folder name below versions/.
TEST(ReleaseVersion, TakesReleaseAndPreReleaseTextsOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"2.4.10", true},   {"2.4.10-dev.1", true},  {"2.4.10+build5", true}, {"10.0.0-rc-1", true},
      {"dev", false},     {"3f2a9c1", false},      {"2.4", false},          {"v2.4.10", false},
      {"2.4.10-", false}, {"2.4.10-dev_1", false}, {"2.4.10 ", false},      {"2.4.10-a/b", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IsReleaseVersion(text), want) << text;
}

TEST(DistributionBaseURL, EnvironmentTrimmedOfBlanksAndTrailingSlashes) {
  // The blanks at the end hide the slashes, so trimming only one of the two would leave a base
  // that ends in "//" or in blanks. Paths are appended to the result with their own slash.
  ScopedEnv env("HIVEKIT_INSTALL_BASE_URL", "  https://mirror.example/releases//  ");
  EXPECT_EQ(DistributionBaseURL(), "https://mirror.example/releases");
}

// ---- the check at start ----

struct CheckCase {
  const char* name;
  // Passed as the running version and expected back unchanged in the spawn callback.
  std::string version;
  std::string exe_rel;  // below the sandbox home
  std::string argv0 = "/usr/bin/hivekit";
  // Value of HIVEKIT_NO_UPDATE for the case; nullopt removes the variable, so a setting in the
  // developer's own shell cannot change the result.
  std::optional<std::string> no_update;
  bool spawns;
};

// A spawn needs all conditions at once: a release version, an executable below the managed base
// folder, the switch not set to 1, and a first argument that is not the development runner. Every
// refused row breaks just one of them, so a failure points at the condition at fault.
TEST(MaybeCheckVersion, SpawnsOnlyForAManagedReleaseExecutable) {
  const std::string managed = ".local/share/hivekit/versions/2.4.10/hivekit";
  // The row for hivekit-old catches a plain text prefix test, since ".local/share/hivekit" is also
  // the start of ".local/share/hivekit-old". The switch rows show that only "1" turns the check
  // off there, while "true" leaves it on.
  const CheckCase cases[] = {
      {"managed release", "2.4.10", managed, "/usr/bin/hivekit", std::nullopt, true},
      {"pre-release text", "2.4.10-dev.1", managed, "/usr/bin/hivekit", std::nullopt, true},
      {"build text", "2.4.10+build5", managed, "/usr/bin/hivekit", std::nullopt, true},
      {"dev build", "dev", managed, "/usr/bin/hivekit", std::nullopt, false},
      {"commit id", "3f2a9c1", managed, "/usr/bin/hivekit", std::nullopt, false},
      {"copy on the desktop", "2.4.10", "Desktop/hivekit", "/usr/bin/hivekit", std::nullopt, false},
      {"folder beside the base", "2.4.10", ".local/share/hivekit-old/hivekit", "/usr/bin/hivekit",
       std::nullopt, false},
      {"switched off", "2.4.10", managed, "/usr/bin/hivekit", "1", false},
      {"other switch value", "2.4.10", managed, "/usr/bin/hivekit", "true", true},
      {"development runner", "2.4.10", managed, "/home/me/node_modules/.bin/tsx", std::nullopt,
       false},
  };
  for (const CheckCase& c : cases) {
    // A fresh home for each row keeps state or locks written by one check from deciding the next
    // one.
    HomeSandbox home;
    ScopedEnv env("HIVEKIT_NO_UPDATE", c.no_update);
    std::vector<std::string> spawned;
    auto st = MaybeCheckVersion(c.version, {c.argv0, "--version"}, home.path() / c.exe_rel,
                                [&](std::string_view v) {
                                  // Copies the text, because the view is only sure to be valid
                                  // during the call.
                                  spawned.emplace_back(v);
                                  return true;
                                });
    // Deciding not to spawn is a normal result, so the status must be good in the refused rows as
    // well.
    EXPECT_TRUE(st) << c.name;
    if (c.spawns) {
      // Comparing the whole list also checks the number of calls: one spawn, with the running
      // version as its argument.
      EXPECT_EQ(spawned, std::vector<std::string>{c.version}) << c.name;
    } else {
      EXPECT_TRUE(spawned.empty()) << c.name;
    }
  }
}

// The start check looks at the age of the lock file before it spawns. Rows at 9 and 11 minutes
// enclose the limit, and a stamp an hour ahead counts as stale too; otherwise a clock that was set
// back would block updates until it caught up.
TEST(MaybeCheckVersion, AnAttemptHoldingTheLockIsNotJoinedButAStaleLockIs) {
  struct Case {
    const char* name;
    // Age of the lock's file time: nullopt means no lock file at all, a negative age a stamp in
    // the future.
    std::optional<std::chrono::minutes> lock_age;
    bool spawns;
  };
  const Case cases[] = {
      {"no attempt runs", std::nullopt, true},
      {"an attempt runs", std::chrono::minutes(0), false},
      {"an attempt started 9 minutes ago", std::chrono::minutes(9), false},
      {"left by a crash 11 minutes ago", std::chrono::minutes(11), true},
      // The clock was set back since: no attempt that runs now wrote it.
      {"stamped an hour in the future", std::chrono::minutes(-60), true},
  };
  for (const Case& c : cases) {
    HomeSandbox home;
    ScopedEnv env("HIVEKIT_NO_UPDATE", std::nullopt);
    if (c.lock_age) {
      const fs::path lock = home.path() / ".hivekit/update.lock";
      WriteFile(lock, "4242\n");
      // The content is the same in every row, so only the file time can make the difference.
      // Subtracting -60 minutes moves the stamp one hour ahead.
      fs::last_write_time(lock, fs::file_time_type::clock::now() - *c.lock_age);
    }
    int spawned = 0;
    EXPECT_TRUE(MaybeCheckVersion("2.4.10", {"hivekit"},
                                  home.path() / ".local/share/hivekit/versions/2.4.10/hivekit",
                                  [&](std::string_view) {
                                    ++spawned;
                                    return true;
                                  }));
    EXPECT_EQ(spawned, c.spawns ? 1 : 0) << c.name;
  }
}

// Blanks around the number are allowed, so " 250 " gives 250 ms, and both ends of the range count:
// 0 and 60000 are taken. Anything else falls back to 1000 rather than to the nearest limit, so
// 60001 gives 1000 and not 60000. The eleven-digit row does not fit in 32 bits and must not wrap
// into the range.
TEST(StartDelay, ASecondUnlessTheSettingIsAWholeNumberOfMillisecondsUpToAMinute) {
  struct Case {
    std::optional<std::string> setting;
    long ms;
  };
  const Case cases[] = {
      {std::nullopt, 1000}, {"", 1000},   {"0", 0},      {" 250 ", 250}, {"60000", 60000},
      {"60001", 1000},      {"-5", 1000}, {"1.5", 1000}, {"12ms", 1000}, {"99999999999", 1000},
  };
  for (const Case& c : cases) {
    ScopedEnv env("HIVEKIT_UPDATE_DELAY_MS", c.setting);
    EXPECT_EQ(internal::StartDelay().count(), c.ms) << c.setting.value_or("(unset)");
  }
}

// Follows one home through several starts, so the order of the steps matters: each check sees the
// state left by the one before it.
TEST(MaybeCheckVersion, AnnouncesTheUpgradeOnceAndWarnsAtExactlyThreeFailures) {
  HomeSandbox home;
  ScopedEnv env("HIVEKIT_NO_UPDATE", std::nullopt);
  // Runs one start check and returns what it logged. The executable lies outside the managed
  // folder, where no update is spawned, which shows that the notices do not depend on that
  // condition.
  auto check = [&](std::string_view version) {
    std::ostringstream sink;
    logx::ScopedCapture capture(sink, false);
    EXPECT_TRUE(MaybeCheckVersion(version, {"hivekit"}, home.path() / "elsewhere/hivekit",
                                  [](std::string_view) { return true; }));
    return sink.str();
  };

  // The third value is the failure count and the last one marks an upgrade under way. The state
  // says that 2.5.0 was being installed.
  ASSERT_TRUE(WriteState({"2026-01-01T00:00:00.000Z", "2.5.0", 0, "2026-01-01T00:00:00.000Z"}));
  EXPECT_EQ(check("2.4.10"), "");  // the old version still runs: nothing to announce
  // Now the running version equals the recorded one, which is the sign that the upgrade took hold.
  EXPECT_EQ(check("2.5.0"), "✔ hivekit 已自动升级到 2.5.0\n");
  // Announcing clears the mark in the stored state; that is why the next start of the same version
  // says nothing.
  EXPECT_FALSE(ReadState()->UpdateInProgress);
  EXPECT_EQ(check("2.5.0"), "");

  const std::string hint = "⚠ hivekit 自动更新连续失败 3 次，可重新运行一键安装脚本修复：\n  " +
                           ReinstallCommand() + "\n";
  EXPECT_TRUE(ReinstallCommand().starts_with("curl -fsSL https://"));
  // No upgrade is marked here, so the failure count alone brings up the hint.
  ASSERT_TRUE(WriteState({"t", "2.5.0", 3, std::nullopt}));
  EXPECT_EQ(check("2.4.10"), hint);
  EXPECT_EQ(check("2.4.10"), hint);  // on every start until the count changes
  // The comparison is for exactly three, not for three or more: a fourth failure silences the
  // hint.
  ASSERT_TRUE(WriteState({"t", "2.5.0", 4, std::nullopt}));
  EXPECT_EQ(check("2.4.10"), "");
}

// ---- state and history ----

TEST(State, WrittenIndentedWithoutAnAbsentUpdateAndReadBack) {
  HomeSandbox home;
  // An absent upgrade mark leaves out its key altogether instead of writing null. The exact text
  // is compared, so the key order, the two-blank indent and the final line feed are part of the
  // format.
  ASSERT_TRUE(WriteState({"2026-12-14T08:20:49.123Z", "2.5.0", 2, std::nullopt}));
  EXPECT_EQ(ReadFile(home.DataDir() / ".last-version-check"),
            "{\n  \"checkedAt\": \"2026-12-14T08:20:49.123Z\",\n  \"latest\": \"2.5.0\",\n"
            "  \"failCount\": 2\n}\n");
  // A field of the wrong type makes the whole read fail; there is no half-filled state with a
  // count of zero.
  WriteFile(home.DataDir() / ".last-version-check", "{\"failCount\": \"x\"}");
  EXPECT_FALSE(ReadState());
}

// The log holds one JSON object per line. A success has no "error" key, while an empty "to" is
// still written, as for an attempt that failed before it knew the new version.
TEST(UpdateLog, AppendsCompactLinesAndReadsTheLastOnes) {
  HomeSandbox home;
  ASSERT_TRUE(AppendLog({"2026-01-01T00:00:00.000Z", "2.4.10", "2.5.0", true, ""}));
  ASSERT_TRUE(AppendLog({"2026-01-02T00:00:00.000Z", "2.5.0", "2.6.0", false, "boom"}));
  ASSERT_TRUE(AppendLog({"2026-01-03T00:00:00.000Z", "2.5.0", "", false, "fetch"}));
  EXPECT_EQ(
      ReadFile(home.DataDir() / "update.log"),
      R"({"at":"2026-01-01T00:00:00.000Z","from":"2.4.10","to":"2.5.0","ok":true})"
      "\n"
      R"({"at":"2026-01-02T00:00:00.000Z","from":"2.5.0","to":"2.6.0","ok":false,"error":"boom"})"
      "\n"
      R"({"at":"2026-01-03T00:00:00.000Z","from":"2.5.0","to":"","ok":false,"error":"fetch"})"
      "\n");
  // The mask strips the file type bits that st_mode also holds, leaving the permissions to
  // compare.
  struct stat st {};
  ASSERT_EQ(::stat((home.DataDir() / "update.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Asks for two of the three entries. They come back in file order, so the older of the two is
  // first.
  auto last = ReadRecentLogs(2);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 2u);
  EXPECT_EQ((*last)[0].To, "2.6.0");
  EXPECT_EQ((*last)[1].Error, "fetch");
}

// ---- the update lock ----

TEST(UpdateLock, HoldsThePidAtOnceAndTakesOverOnlyAStaleLock) {
  testsupport::ScratchDir dir;
  const fs::path lock = dir.path() / "update.lock";
  // Passed in as the current time, so later moments can be played by adding minutes. The file
  // itself gets its stamp from the real clock, possibly a moment after this value, and such a tiny
  // lead must not make the lock look stale.
  const auto now = std::chrono::system_clock::now();
  {
    auto held = internal::AcquireUpdateLock(dir.path(), now);
    ASSERT_TRUE(held);
    EXPECT_EQ(ReadFile(lock), std::to_string(::getpid()) + "\n");
    // A second attempt fails even within the process that already holds the lock.
    EXPECT_FALSE(internal::AcquireUpdateLock(dir.path(), now));
    EXPECT_FALSE(internal::AcquireUpdateLock(dir.path(), now + std::chrono::minutes(9)));
  }
  EXPECT_FALSE(fs::exists(lock));  // released

  WriteFile(lock, "99999\n");  // left by a crashed attempt
  // The same file is refused at 9 minutes and taken over at 11, so its age decides and not the
  // process number written in it.
  EXPECT_FALSE(internal::AcquireUpdateLock(dir.path(), now + std::chrono::minutes(9)));
  {
    auto taken = internal::AcquireUpdateLock(dir.path(), now + std::chrono::minutes(11));
    ASSERT_TRUE(taken);
    // A takeover replaces the old number with the caller's own, leaving nothing of the 99999
    // behind.
    EXPECT_EQ(ReadFile(lock), std::to_string(::getpid()) + "\n");
  }
  EXPECT_FALSE(fs::exists(lock));

  WriteFile(lock, "99999\n");  // stamped before the clock was set back
  fs::last_write_time(lock, fs::file_time_type::clock::now() + std::chrono::hours(1));
  // The returned lock is a temporary that dies at the end of this statement, so the file is
  // already gone when the next line looks for it.
  EXPECT_TRUE(internal::AcquireUpdateLock(dir.path(), now));
  EXPECT_FALSE(fs::exists(lock));
  // Nothing but the lock itself is ever left in the folder.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---- one attempt against a local release site ----

// A release site whose latest.json and files the test sets; counts downloads.
class ReleaseSite {
 public:
  // One handler answers GET for all paths. A path that was never set gives 404, and its request is
  // counted too, so Hits tells attempts and not successful downloads.
  ReleaseSite()
      : server_([this](httplib::Server& s) {
          s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            // Handlers run on the server's threads while the test changes files and reads
            // counters, so both maps are touched only under the mutex.
            std::lock_guard lock(mu_);
            ++hits_[req.path];
            auto it = files_.find(req.path);
            if (it == files_.end()) {
              res.status = 404;
              return;
            }
            res.set_content(it->second, "application/octet-stream");
          });
        }) {}
  void Put(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(body);
  }
  // Looking up an unseen path inserts a zero, which gives the right answer but keeps this method
  // from being const.
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  std::string URL() const { return server_.URL(); }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> hits_;
  // Declared last, so it is built after the mutex and maps its handler uses, and is destroyed
  // before them.
  LocalHttpServer server_;
};

// Gives each test a home with version 2.4.10 installed and its shim in place, plus an empty
// release site. A test puts its files on the site, calls Apply and compares the home with this
// starting point.
class ApplyLatestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The executable must lie at its managed path. Its content "old" is a marker that later shows
    // whether the running version was overwritten.
    exe_ = home_.path() / ".local/share/hivekit/versions/2.4.10/hivekit";
    WriteFile(exe_, "old");
    WriteFile(shim_, internal::ShimText("2.4.10"));
    // The "new release" records how the daemon restart called it.
    release_ =
        "#!/bin/sh\necho \"$* NO_UPDATE=$HIVEKIT_NO_UPDATE FORCE_CLI=$HIVEKIT_FORCE_CLI\" > \"" +
        (home_.path() / "restart.txt").string() + "\"\n";
  }
  // Runs one whole attempt in the calling thread, with the temporary site as the release base.
  internal::ApplyOutcome Apply(std::string_view from = "2.4.10") {
    return internal::ApplyLatest(Context::Background(), site_.URL(), from, exe_);
  }
  fs::path Installed(std::string_view v) const {
    return home_.path() / ".local/share/hivekit/versions" / std::string(v) / "hivekit";
  }

  HomeSandbox home_;
  ReleaseSite site_;
  fs::path exe_;
  // This initializer reads home_, so home_ must stay declared above it; members are initialized in
  // the order of declaration.
  fs::path shim_ = home_.path() / ".local/bin/hivekit";
  // The bytes served as the new binary. Being a real shell script, it can be run by the update,
  // and it leaves restart.txt as proof.
  std::string release_;
};

TEST_F(ApplyLatestTest, InstallsAVerifiedNewerReleaseSwitchesTheShimAndRestartsTheDaemon) {
  // An uppercase digest matches.
  std::string sha = Sha256Hex(release_);
  // toupper is undefined for negative values other than EOF, hence the step through unsigned char.
  for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  site_.Put("/latest.json", Manifest("2.5.0", "hivekit_linux_amd64", sha, release_.size()));
  site_.Put("/2.5.0/hivekit_linux_amd64", release_);

  auto out = Apply();
  ASSERT_FALSE(out.Failure) << out.Failure->message();
  EXPECT_TRUE(out.Updated);
  EXPECT_EQ(out.Offered, "2.5.0");
  EXPECT_EQ(ReadFile(Installed("2.5.0")), release_);
  // The shim finds the version through $HOME when it runs, so its text holds no absolute path. It
  // exports HIVEKIT_FORCE_CLI and passes all arguments on unchanged.
  EXPECT_EQ(ReadFile(shim_),
            "#!/bin/sh\nHIVEKIT_FORCE_CLI=1\nexport HIVEKIT_FORCE_CLI\n"
            "exec \"$HOME/.local/share/hivekit/versions/2.5.0/hivekit\" \"$@\"\n");
  EXPECT_EQ(fs::status(shim_).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // Written by the new release itself, which proves that the restart runs the new binary and not
  // the old one. The file is read straight after Apply, so the restart must have finished by then.
  // NO_UPDATE=1 keeps the restarted command from starting a further update.
  EXPECT_EQ(ReadFile(home_.path() / "restart.txt"),
            "daemon restart-if-outdated --non-interactive NO_UPDATE=1 FORCE_CLI=1\n");
  // The new version goes into a folder beside the old one; the running executable is never
  // replaced in place.
  EXPECT_EQ(ReadFile(exe_), "old");
}

// Downloads of killed attempts are removed by the next attempt that downloads:
// those of an ended process, and those older than a day (also of the names
// that carried no process); a live one's recent download stays.
TEST_F(ApplyLatestTest, TheNextDownloadRemovesPartialDownloadsOfKilledAttempts) {
  // Two steps up from the file: first to the folder 2.5.0, then to versions, which holds all of
  // them.
  const fs::path versions = Installed("2.5.0").parent_path().parent_path();
  const std::string dead = std::to_string(testsupport::DeadProcessId());
  // The parent of this process stands in for another attempt that is still running.
  const std::string live = std::to_string(::getppid());
  struct Left {
    fs::path path;
    bool old, removed;
  };
  // The names end in process number and counter. Row one goes because its process has ended,
  // though it is recent; row two stays because its process lives; row three goes in spite of a
  // live process because it is two days old. The last two names have no process number, so age
  // alone decides.
  const Left left[] = {
      {versions / "2.5.0" / (".hivekit.new." + dead + "-7"), false, true},
      {versions / "2.4.11" / (".hivekit.new." + live + "-1"), false, false},
      {versions / "2.4.12" / (".hivekit.new." + live + "-2"), true, true},
      {versions / "2.4.13" / ".hivekit.new.123456789", true, true},
      {versions / "2.4.14" / ".hivekit.new.987654321", false, false},
  };
  for (const Left& l : left) {
    WriteFile(l.path, "part of a download");
    // WriteFile has just stamped the file with the current time, so only the old rows need a new
    // stamp, 48 hours back and well past the limit of a day.
    if (l.old)
      fs::last_write_time(l.path, fs::file_time_type::clock::now() - std::chrono::hours(48));
  }
  site_.Put("/latest.json",
            Manifest("2.5.0", "hivekit_linux_amd64", Sha256Hex(release_), release_.size()));
  site_.Put("/2.5.0/hivekit_linux_amd64", release_);
  auto out = Apply();
  ASSERT_FALSE(out.Failure) << out.Failure->message();
  for (const Left& l : left) EXPECT_EQ(fs::exists(l.path), !l.removed) << l.path;
  // Folders the removals emptied go too; the running version's stays.
  EXPECT_FALSE(fs::exists(versions / "2.4.12"));
  EXPECT_FALSE(fs::exists(versions / "2.4.13"));
  // The folder 2.5.0 held a leftover and receives the new binary as well, so the cleaning must not
  // take the install with it.
  EXPECT_EQ(ReadFile(Installed("2.5.0")), release_);
  EXPECT_EQ(ReadFile(exe_), "old");
}

// An equal version is no failure: the attempt ends well, still reports what the site offered, and
// stops before any download, although the binary could not have been found.
TEST_F(ApplyLatestTest, AManifestNotNewerInstallsNothing) {
  site_.Put("/latest.json", Manifest("2.4.10", "hivekit_linux_amd64", Sha256Hex(release_), 0));
  auto out = Apply();
  EXPECT_FALSE(out.Failure);
  EXPECT_FALSE(out.Updated);
  EXPECT_EQ(out.Offered, "2.4.10");
  EXPECT_EQ(site_.Hits("/2.4.10/hivekit_linux_amd64"), 0);
}

// In every row the site serves the same good binary, so only the manifest can cause the refusal.
// Afterwards the home must look as it did before.
TEST_F(ApplyLatestTest, RefusedReleasesLeaveTheOldVersionAndShimUntouched) {
  const std::string sha = Sha256Hex(release_);
  const std::string size = std::to_string(release_.size());
  struct Case {
    const char* name;
    std::string manifest;
    std::string failure;
    // Tells refusals that need the file's bytes, digest and size, from those the manifest alone
    // decides before anything is downloaded.
    bool downloads;
  };
  // A size of 0 is accepted and not compared: the first row has one and fails on its digest
  // instead. The size row has the right digest, so its error can only come from the extra byte.
  // The digest rows are 63 characters long, and 64 long with a leading "g".
  const Case cases[] = {
      {"wrong digest", Manifest("2.5.0", "hivekit_linux_amd64", std::string(64, 'a'), 0),
       "sha256 mismatch: expected " + std::string(64, 'a') + ", got " + sha, true},
      {"wrong size", Manifest("2.5.0", "hivekit_linux_amd64", sha, release_.size() + 1),
       "downloaded size mismatch: expected " + std::to_string(release_.size() + 1) + ", got " +
           size,
       true},
      {"digest of 63 digits", Manifest("2.5.0", "hivekit_linux_amd64", sha.substr(1), 0),
       "latest.json contains invalid sha256 for linux_amd64", false},
      {"digest not hexadecimal", Manifest("2.5.0", "hivekit_linux_amd64", "g" + sha.substr(1), 0),
       "latest.json contains invalid sha256 for linux_amd64: encoding/hex: invalid byte: U+0067 "
       "'g'",
       false},
      {"other asset", Manifest("2.5.0", "hivekit.exe", sha, 0),
       R"(latest.json asset for linux_amd64 is "hivekit.exe", want "hivekit_linux_amd64")", false},
      {"path as name", Manifest("2.5.0", "../hivekit_linux_amd64", sha, 0),
       R"(latest.json contains invalid asset name "../hivekit_linux_amd64")", false},
      {"negative size", Manifest("2.5.0", "hivekit_linux_amd64", sha, -1),
       "latest.json contains invalid size for linux_amd64", false},
      {"no asset", R"({"version": "2.5.0", "files": {}})",
       "latest.json has no asset for linux_amd64", false},
      {"bad version", Manifest("2.5", "hivekit_linux_amd64", sha, 0),
       R"(latest.json contains invalid version "2.5")", false},
  };
  const std::string shim_before = ReadFile(shim_);
  for (const Case& c : cases) {
    site_.Put("/latest.json", c.manifest);
    site_.Put("/2.5.0/hivekit_linux_amd64", release_);
    // The site counts over the whole test, so the downloads of one row are the difference between
    // two readings.
    const int before = site_.Hits("/2.5.0/hivekit_linux_amd64");
    auto out = Apply();
    ASSERT_TRUE(out.Failure) << c.name;
    EXPECT_EQ(out.Failure->message(), c.failure) << c.name;
    EXPECT_FALSE(out.Updated) << c.name;
    EXPECT_EQ(site_.Hits("/2.5.0/hivekit_linux_amd64") - before, c.downloads ? 1 : 0) << c.name;
    // Looks for the folder and not just the file, so an empty 2.5.0 or a partial download left in
    // it fails the row.
    EXPECT_FALSE(fs::exists(Installed("2.5.0").parent_path())) << c.name;
    EXPECT_EQ(ReadFile(shim_), shim_before) << c.name;
    EXPECT_EQ(ReadFile(exe_), "old") << c.name;
    EXPECT_FALSE(fs::exists(home_.path() / "restart.txt")) << c.name;
  }
  // Lists the shim's folder after all rows, to catch a temporary file left by a switch that was
  // begun and given up.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(shim_.parent_path()))
    left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"hivekit"});
}

TEST_F(ApplyLatestTest, ReleaseSiteMustBeHttpsUnlessOnThisMachine) {
  for (const char* base : {"http://example.com/releases", "ftp://127.0.0.1/x", "file:///tmp/x",
                           "http://127.0.0.1.example.com"}) {
    auto out = internal::ApplyLatest(Context::Background(), base, "2.4.10", exe_);
    ASSERT_TRUE(out.Failure) << base;
    EXPECT_TRUE(out.Failure->message().starts_with("release site must use https: ")) << base;
    // Nothing is offered because the address is refused before latest.json is read.
    EXPECT_EQ(out.Offered, "");
  }
  // Loopback over plain http is where tests and local mirrors live.
  site_.Put("/latest.json", Manifest("2.4.10", "hivekit_linux_amd64", Sha256Hex(release_), 0));
  EXPECT_FALSE(internal::ApplyLatest(Context::Background(), site_.URL(), "2.4.10", exe_).Failure);
}

TEST_F(ApplyLatestTest, SiteFailuresCarryTheirReason) {
  // The site is still empty here, so latest.json itself is answered with 404.
  auto missing = Apply();
  ASSERT_TRUE(missing.Failure);
  EXPECT_EQ(missing.Failure->message(), "fetch latest.json: HTTP 404");
  site_.Put("/latest.json", "{not json");
  auto garbled = Apply();
  ASSERT_TRUE(garbled.Failure);
  // Only the prefix is checked, since the rest is the JSON parser's own wording.
  EXPECT_TRUE(garbled.Failure->message().starts_with("decode latest.json: "));
}

}  // namespace
}  // namespace hivekit::selfupdate
