// The check made before every command and the background process it starts.
// The check runs on every start, so it reads one small file and resolves one
// link; the network (and libcurl) is touched only by the background process.
#include "selfupdate/selfupdate.hpp"

#include <build_settings.hpp>
#include <cctype>
#include <charconv>

#include "base/context.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "config/config.hpp"
#include "fsx/fsx.hpp"
#include "logx/logx.hpp"
#include "platform/home.hpp"
#include "platform/self.hpp"
#include "platform/spawn.hpp"
#include "semver/semver.hpp"

namespace hivekit::selfupdate {

namespace {

namespace fs = std::filesystem;

constexpr int kFailuresBeforeHint = 3;

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

Result<fs::path> RunningExecutable(const fs::path& given) {
  if (!given.empty()) return given;
  return platform::ExecutablePath();
}

}  // namespace

// ---- versions and places ----

bool IsReleaseVersion(std::string_view version) {
  if (!semver::ParseVersion(version)) return false;
  // ParseVersion takes any suffix; a release's is letters, digits, "." and "-".
  const auto suffix = version.find_first_of("-+");
  if (suffix == std::string_view::npos) return true;
  const std::string_view rest = version.substr(suffix + 1);
  if (rest.empty()) return false;
  for (char c : rest)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  return true;
}

Result<fs::path> InstallationBase() {
  auto home = platform::HomeDir();
  if (!home) return Wrap("resolve home directory", home.error());
  return fs::absolute(*home) / ".local" / "share" / "hivekit";
}

bool IsManaged(const fs::path& executable) {
  auto base = InstallationBase();
  if (!base || executable.empty()) return false;
  const std::string exe = executable.string();
  std::error_code ec;
  for (const fs::path& b : {*base, fs::weakly_canonical(*base, ec)}) {
    if (b.empty()) continue;
    if (StartsWith(exe, b.string() + "/")) return true;
  }
  return false;
}

Result<fs::path> VersionExecutable(std::string_view version) {
  HK_TRY_ASSIGN(auto base, InstallationBase());
  return base / "versions" / std::string(version) / "hivekit";
}

Result<fs::path> ShimPath() {
  auto home = platform::HomeDir();
  if (!home) return Wrap("resolve home directory", home.error());
  return fs::absolute(*home) / ".local" / "bin" / "hivekit";
}

Result<fs::path> ReleaseSitePath() {
  HK_TRY_ASSIGN(auto base, InstallationBase());
  return base / "release-site";
}

ReleaseSite ResolveReleaseSite() {
  if (std::string env(TrimSpace(Getenv("HIVEKIT_INSTALL_BASE_URL"))); !env.empty())
    return {TrimTrailingSlashes(env), "env"};
  // A private release site is named once, when installing; without the record
  // every update would ask the built-in site instead.
  if (auto path = ReleaseSitePath()) {
    if (auto text = fsx::ReadFileIfExists(*path); text && *text) {
      std::string recorded = TrimTrailingSlashes(TrimSpace(**text));
      if (!recorded.empty()) return {std::move(recorded), "installation"};
    }
  }
  return {TrimTrailingSlashes(build::kInstallBaseUrl), "built-in"};
}

std::string DistributionBaseURL() { return ResolveReleaseSite().URL; }

std::string ReinstallCommand() {
  return "curl -fsSL " + std::string(build::kReinstallUrl) + " | sh";
}

// ---- the check at start ----

std::string ShouldSkip(const std::vector<std::string>& args) {
  if (Getenv("HIVEKIT_NO_UPDATE") == "1") return "env-disabled";
  if (!args.empty() && (Contains(args[0], "/tsx/") || EndsWith(args[0], "/tsx"))) return "dev-mode";
  return {};
}

Status MaybeCheckVersion(std::string_view current, const std::vector<std::string>& args,
                         const fs::path& executable, const SpawnFunc& spawn) {
  if (!ShouldSkip(args).empty()) return {};
  if (!IsReleaseVersion(current)) return {};

  if (auto state = ReadState()) {
    if (state->UpdateInProgress && state->Latest == current) {
      logx::Success(Sprintf("hivekit 已自动升级到 %s", std::string(current).c_str()));
      state->UpdateInProgress.reset();
      (void)WriteState(*state);
    }
    if (state->FailCount == kFailuresBeforeHint)
      logx::Warn(
          Sprintf("hivekit 自动更新连续失败 %d 次，可重新运行一键安装脚本修复：", state->FailCount),
          {"  " + ReinstallCommand()});
  }

  HK_TRY_ASSIGN(auto exe, RunningExecutable(executable));
  if (!IsManaged(exe)) return {};
  // A process started while an attempt holds the lock would give up at once;
  // starting it would cost this command and nothing else.
  if (auto dir = config::GetDataDir(); dir && internal::UpdateLockHeld(*dir)) return {};
  if (spawn) {
    spawn(current);
  } else {
    SpawnUpdate(current);
  }
  return {};
}

bool SpawnUpdate(std::string_view version) {
  if (!IsReleaseVersion(version)) return false;
  auto exe = platform::ExecutablePath();
  if (!exe) return false;
  return platform::SpawnDetached(exe->string(),
                                 {exe->string(), "__selfupdate-apply", std::string(version)},
                                 {.Background = true})
      .has_value();
}

// ---- the background process ----

std::chrono::milliseconds internal::StartDelay() {
  constexpr std::chrono::milliseconds kDefault{1000};
  const std::string text(TrimSpace(Getenv("HIVEKIT_UPDATE_DELAY_MS")));
  int ms = 0;
  const char* end = text.data() + text.size();
  auto parsed = std::from_chars(text.data(), end, ms);
  if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end || ms < 0 || ms > 60000)
    return kDefault;
  return std::chrono::milliseconds(ms);
}

void RunBackgroundUpdate(std::string_view from) {
  auto exe = platform::ExecutablePath();
  if (!exe || !IsManaged(*exe)) return;
  auto dir = config::GetDataDir();
  if (!dir) return;
  auto lock = internal::AcquireUpdateLock(*dir);
  if (!lock) return;
  // Asking the release site loads the network library and its dependencies,
  // some 25 ms of CPU that would compete with the command that started us and
  // with the ones that often follow it at once (a script, a user correcting a
  // typo). They run first; the lock is held meanwhile, so they start nothing.
  Context::Background().WaitFor(internal::StartDelay());

  internal::ApplyOutcome outcome =
      internal::ApplyLatest(Context::Background(), DistributionBaseURL(), from, *exe);

  State state = ReadState().value_or(State{});
  const std::string now = NowRFC3339Milli();
  state.CheckedAt = now;
  if (!outcome.Offered.empty()) state.Latest = outcome.Offered;
  if (outcome.Failure) {
    state.FailCount += 1;
    state.UpdateInProgress.reset();
    (void)WriteState(state);
    (void)AppendLog({now, std::string(from), outcome.Offered, false, outcome.Failure->message()});
    return;
  }
  state.FailCount = 0;
  if (outcome.Updated) {
    state.UpdateInProgress = now;
    (void)AppendLog({now, std::string(from), outcome.Offered, true, {}});
  } else {
    state.UpdateInProgress.reset();
  }
  (void)WriteState(state);
}

}  // namespace hivekit::selfupdate
