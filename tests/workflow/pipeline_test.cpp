// Install, remove and restore as the workflow reports them, in a home where
// Claude Code and Codex are installed: what became of each agent and each
// recorded installation, without the command line's words.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "lock/lock.hpp"
#include "support/agent_home.hpp"
#include "workflow/install.hpp"
#include "workflow/remove.hpp"

namespace hivekit::workflow {
namespace {

namespace fs = std::filesystem;
using testsupport::AgentHome;
using testsupport::ManifestJson;
using testsupport::McpFolder;
using testsupport::ReadFile;
using testsupport::SkillFolder;
using testsupport::WriteFile;

// A bare JSON member without enclosing braces, because it is handed to ManifestJson as a piece of
// vault's manifest. The required flag is what makes an install under NeverAsk fail unless Known
// supplies HK_TOKEN.
constexpr char kRequiredToken[] = R"("userConfig": {
    "HK_TOKEN": {"description": "token", "required": true}
  })";
constexpr char kMissingToken[] = "非交互模式下缺少必填值: HK_TOKEN。请通过环境变量或命令参数提供";

// Answers every confirmation with `yes` and remembers what was asked.
class Answering final : public prompt::Questions {
 public:
  explicit Answering(bool yes) : yes_(yes) {}
  Result<bool> Confirm(std::string_view question, bool) const override {
    asked.emplace_back(question);
    return yes_;
  }
  Result<std::string> Value(const prompt::ValueQuestion& q) const override { return q.Current; }
  Result<std::string> Choose(std::string_view,
                             const std::vector<prompt::SelectChoice>& choices) const override {
    return choices.front().Value;
  }
  // Mutable because Confirm is const in the interface yet has to record the question.
  mutable std::vector<std::string> asked;

 private:
  bool yes_;
};

// Gives each test a home with two agents and three source folders: a skill, a server, and a server
// with a required token. The sources lie outside what Reset deletes, so a test may call Reset
// between cases and still Add from them.
class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() {
    Reset();
    SkillFolder(sources_ / "notes", "notes");
    McpFolder(sources_ / "clock", "clock");
    McpFolder(sources_ / "vault", "vault").Manifest(ManifestJson("vault", "1.0.0", kRequiredToken));
  }

  // One add of the folder `resource` into the user scope, as the daemon runs it.
  Outcome<InstallReport> Add(const std::string& resource,
                             std::optional<std::vector<std::string>> agents = std::nullopt,
                             prompt::KnownValues known = {}) {
    // The scope lock comes first and moves into `locks`, which lives until Add returns, so
    // planning and installing both run under it.
    HK_TRY_ASSIGN(auto held, lock::AcquireScopeLock(Context(), model::kScopeUser));
    LockSet locks(model::kScopeUser, std::move(held));
    InstallRequest request;
    HK_TRY_ASSIGN(request.Source, source::ParseLocalSource((sources_ / resource).string()));
    request.Agents = std::move(agents);
    request.Known = std::move(known);
    // The order matters: PlanInstall takes over the request, ChooseTargets settles the agents in
    // that plan, and Install then acts on it. An agent that cannot be installed is no error here;
    // it shows up in the report, as the vault case expects.
    HK_TRY_ASSIGN(auto plan, PlanInstall(locks, std::move(request)));
    HK_TRY(ChooseTargets(plan));
    return Install(Context(), locks, plan, prompt::NeverAsk());
  }

  // Claude Code and Codex as freshly installed, and nothing of hivekit's.
  void Reset() const {
    // remove_all treats a missing path as success, so this also works on the first call. The two
    // empty folders created below are enough for both agents to count as detected.
    for (const char* entry : {".hivekit", ".claude", ".claude.json", ".codex"})
      fs::remove_all(env_.home() / entry);
    fs::create_directories(env_.home() / ".claude");
    fs::create_directories(env_.home() / ".codex");
  }

  fs::path UserLock() const { return env_.home() / ".hivekit" / "lock.json"; }
  nlohmann::json Lock() const { return nlohmann::json::parse(ReadFile(UserLock())); }
  void SetLock(const nlohmann::json& lock) const { WriteFile(UserLock(), lock.dump(2)); }

  // Must stay above sources_, whose initialiser calls env_.project(); members are initialised in
  // declaration order.
  AgentHome env_;
  fs::path sources_ = env_.project() / "sources";
};

using Statuses = std::vector<std::pair<std::string, AgentStatus>>;

// Each row runs on a fresh Reset, then `before`, then one Add, so rows do not affect each other.
// One failing agent leaves the other installed, and the summary message differs between some
// agents failing and all of them failing.
TEST_F(PipelineTest, InstallReportsWhatBecameOfEachAgent) {
  struct Case {
    const char* name;
    std::function<void()> before;
    std::string resource;
    std::optional<std::vector<std::string>> agents;
    prompt::KnownValues known;
    Statuses want;
    std::string failure;  // AgentFailure's message; empty: none
  } cases[] = {
      {"fresh, into every detected agent",
       [] {},
       "notes",
       std::nullopt,
       {},
       {{"claude-code", AgentStatus::kInstalled}, {"codex", AgentStatus::kInstalled}},
       ""},
      {"again: both updated",
       [&] { ASSERT_TRUE(Add("notes")); },
       "notes",
       std::nullopt,
       {},
       {{"claude-code", AgentStatus::kUpdated}, {"codex", AgentStatus::kUpdated}},
       ""},
      {"a disabled installation is left alone",
       [&] {
         ASSERT_TRUE(Add("notes"));
         nlohmann::json lock = Lock();
         // Index 0 is the claude-code installation, as the expected statuses show: it is skipped
         // while codex, left enabled, is updated.
         lock["resources"]["notes"]["installations"][0]["disabled"] = true;
         SetLock(lock);
       },
       "notes",
       std::nullopt,
       {},
       {{"claude-code", AgentStatus::kSkipped}, {"codex", AgentStatus::kUpdated}},
       ""},
      {"only the agents named",
       [] {},
       "notes",
       std::vector<std::string>{"codex"},
       {},
       {{"codex", AgentStatus::kInstalled}},
       ""},
      {"an agent that cannot take it fails alone",
       [&] { WriteFile(env_.home() / ".codex" / "skills", "a file where the folder belongs"); },
       "notes",
       std::nullopt,
       {},
       {{"claude-code", AgentStatus::kInstalled}, {"codex", AgentStatus::kFailed}},
       "1 个 Agent 安装失败"},
      {"a required value nobody gives fails every agent",
       [] {},
       "vault",
       std::nullopt,
       {},
       {{"claude-code", AgentStatus::kFailed}, {"codex", AgentStatus::kFailed}},
       "所有目标 Agent 安装均失败"},
      {"a required value the caller knows",
       [] {},
       "vault",
       std::nullopt,
       [](std::string_view key) -> std::optional<std::string> {
         if (key == "HK_TOKEN") return "t0ken";
         return std::nullopt;
       },
       {{"claude-code", AgentStatus::kInstalled}, {"codex", AgentStatus::kInstalled}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    c.before();
    auto report = Add(c.resource, c.agents, c.known);
    ASSERT_TRUE(report) << report.error().message();
    Statuses got;
    for (const AgentOutcome& a : report->Agents) got.emplace_back(a.Agent, a.Status);
    EXPECT_EQ(got, c.want);
    auto failure = report->AgentFailure();
    EXPECT_EQ(failure ? failure->message() : "", c.failure);
    for (const AgentOutcome& a : report->Agents) {
      if (a.Status != AgentStatus::kFailed) continue;
      // A failed agent implies that AgentFailure returned a value, so `failure` can be
      // dereferenced. Its suggestion must carry the reason per agent, for example "codex: "
      // followed by that agent's own message.
      EXPECT_TRUE(failure->Suggestion.find(a.Agent + ": " + a.Failure->message()) !=
                  std::string::npos)
          << failure->Suggestion;
      // Just the vault text is fixed; for the blocked codex folder it is enough that the message
      // appears in the suggestion.
      if (c.resource == "vault") {
        EXPECT_EQ(a.Failure->message(), kMissingToken);
      }
    }
    // Holds for failing rows too: even when no agent took the resource, the user lock file that
    // Reset deleted is written again.
    EXPECT_EQ(report->LockFilesWritten, std::vector<fs::path>{UserLock()});
  }
}

TEST_F(PipelineTest, DetectedAgentsAreNotedAndPluginsNeedClaudeCode) {
  auto held = lock::AcquireScopeLock(Context(), model::kScopeUser);
  ASSERT_TRUE(held);
  LockSet locks(model::kScopeUser, std::move(*held));
  InstallRequest request;
  request.Source = *source::ParseLocalSource((sources_ / "notes").string());
  auto plan = PlanInstall(locks, request);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_TRUE(ChooseTargets(*plan));
  EXPECT_EQ(plan->Targets.Note(), "检测到多个 Agent，默认全部安装: claude-code, codex");
  EXPECT_TRUE(plan->Warnings.empty());

  // Turns the finished skill plan into a plugin plan in place instead of building a plugin folder.
  // ChooseTargets must judge Type and Request.Agents afresh on this second call, or the first
  // choice would stand and codex would pass.
  plan->Type = model::kResourceTypePlugin;
  plan->Request.Agents = std::vector<std::string>{"codex"};
  auto refused = ChooseTargets(*plan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Suggestion,
            "Claude Plugin 的 Agent / Hook 只有注册到 Claude Code 才会生效");
}

TEST_F(PipelineTest, RemoveReportsEachInstallationAndTheLockFile) {
  struct Case {
    const char* name;
    std::string resource;
    std::string agent;
    bool answer;
    std::vector<std::string> undone;  // "agent scope" per installation undone
    // `dropped` means the resource's entry left the lock file. Removing notes from codex alone
    // leaves the claude-code installation, so the entry stays and `dropped` is false.
    bool dropped, cancelled;
    std::string refused;  // the problem; empty: none
  } cases[] = {
      {"every agent", "notes", "", true, {"claude-code user", "codex user"}, true, false, ""},
      {"one agent of two", "notes", "codex", true, {"codex user"}, false, false, ""},
      {"the answer is no", "notes", "", false, {}, false, true, ""},
      {"an agent it is not in", "notes", "cursor", true, {}, false, false, "notes 未安装到 cursor"},
      {"servers too", "clock", "", true, {"claude-code user", "codex user"}, true, false, ""},
      {"nothing of that name", "nosuch", "", true, {}, false, false, "资源未找到: nosuch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ASSERT_TRUE(Add("notes"));
    ASSERT_TRUE(Add("clock"));
    // The raw text rather than parsed JSON, so that even a rewrite with other formatting would
    // show up below.
    const std::string before = ReadFile(UserLock());

    Answering questions(c.answer);
    auto report =
        Remove(Context(), RemoveRequest{c.resource, model::kScopeUser, c.agent, false}, questions);
    if (!c.refused.empty()) {
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error().message(), c.refused);
      EXPECT_EQ(ReadFile(UserLock()), before);
      continue;
    }
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(questions.asked, std::vector<std::string>{"确认卸载 " + c.resource + "？"});
    EXPECT_EQ(report->Cancelled, c.cancelled);
    std::vector<std::string> undone;
    for (const Uninstalled& u : report->Installations) {
      undone.push_back(u.Agent + " " + u.Scope);
      EXPECT_TRUE(u.Failures.empty()) << u.Failures.front();
      if (c.resource == "clock") {
        EXPECT_EQ(u.ServersRemoved, std::vector<std::string>{"clock"});
      }
      if (c.resource == "notes") {
        EXPECT_TRUE(u.SkillFilesRemoved);
      }
    }
    // Empty for the cancelled row: no installation may be reported as undone after a no.
    EXPECT_EQ(undone, c.undone);
    EXPECT_EQ(report->EntryDropped, c.dropped);
    EXPECT_TRUE(report->Failures().empty());
    const nlohmann::json lock = Lock();
    if (c.cancelled) {
      EXPECT_EQ(ReadFile(UserLock()), before);
    }
    // `lock` is const, and operator[] on a const json needs the key to exist, so "resources" must
    // still be there after the removal.
    EXPECT_EQ(lock["resources"].contains(c.resource), !c.dropped);
    if (c.resource == "notes") {
      // Each notes row that gets here includes codex, so its folder survives just when the removal
      // was cancelled.
      EXPECT_EQ(fs::exists(env_.home() / ".codex" / "skills" / "notes"), c.cancelled);
    }
  }
}

// One entry that cannot be restored must not stop the others. An empty lock file is a success with
// Empty set, while a missing one is an error.
TEST_F(PipelineTest, RestoreReportsEveryRecordedInstallation) {
  ASSERT_TRUE(Add("notes"));
  nlohmann::json lock = Lock();
  // A hand-made entry whose relative source has no path, so it cannot be fetched. The pairs become
  // objects, and the extra brace level around the installation makes an array of one object.
  lock["resources"]["lost"] = {{"type", "skill"},
                               {"version", "1.0.0"},
                               {"source", {{"type", "relative"}}},
                               {"installations", {{{"agent", "codex"}, {"scope", "user"}}}}};
  SetLock(lock);
  // Deletes codex's copy but not the lock entry, so restoring has to put the files back; the
  // SKILL.md check below proves that it did.
  fs::remove_all(env_.home() / ".codex" / "skills");

  auto report = RestoreFromLock(Context(), {}, prompt::NeverAsk());
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->LockPath, UserLock());
  std::vector<std::string> got;
  for (const RestoreOutcome& r : report->Installations)
    got.push_back(r.Name + " -> " + r.Agent + ": " + (r.Failure ? r.Failure->message() : "ok"));
  // "lost" comes before "notes", in name order, and fails with the text ParsedSourceFromLock gives
  // for a missing path.
  EXPECT_EQ(got, (std::vector<std::string>{"lost -> codex: relative 锁条目缺少 path",
                                           "notes -> claude-code: ok", "notes -> codex: ok"}));
  EXPECT_TRUE(fs::exists(env_.home() / ".codex" / "skills" / "notes" / "SKILL.md"));

  SetLock({{"version", 1}, {"resources", nlohmann::json::object()}});
  auto empty = RestoreFromLock(Context(), {}, prompt::NeverAsk());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Empty);

  RestoreRequest project;
  project.Scope = model::kScopeProject;
  auto missing = RestoreFromLock(Context(), project, prompt::NeverAsk());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "项目锁文件不存在");
  EXPECT_EQ(missing.error().Suggestion,
            "请先在项目目录中安装资源，或使用 --scope user 恢复用户级资源");
}

}  // namespace
}  // namespace hivekit::workflow
