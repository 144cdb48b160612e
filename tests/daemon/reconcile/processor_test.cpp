#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/reconcile/reconcile.hpp"
#include "daemon/store/store.hpp"
#include "fakes.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::daemon::reconcile {
namespace {

using store::PendingAction;
using store::PendingActions;
using testing::FakeExecutor;
using testing::FakeLogger;
using testing::FakeNotifier;
using testsupport::ReadFile;
using testsupport::ScratchDir;
using testsupport::WriteFile;

// Differs from the 0 of an action not yet announced and from the 5 used for "told", so a fresh
// stamp cannot be mistaken for an old one.
constexpr std::int64_t kNow = 1741064767089;

class ProcessorTest : public ::testing::Test {
 protected:
  ProcessorTest()
      : st_(*store::Store::OpenAt(dir_.path() / "state")),
        exec_(std::make_shared<FakeExecutor>()),
        note_(std::make_shared<FakeNotifier>()),
        log_(std::make_shared<FakeLogger>()),
        proc_(st_, exec_, note_, log_, [] { return kNow; }) {}

  // ASSERT_TRUE leaves only this helper when the save fails; the calling test is marked as failed
  // but carries on.
  void Queue(std::vector<PendingAction> actions) {
    ASSERT_TRUE(st_.SaveActions(PendingActions{1, std::move(actions)}));
  }
  // ASSERT_TRUE needs a void function, so a failed load is recorded with EXPECT_TRUE and an empty
  // list is returned instead of reading a value that is not there.
  std::vector<PendingAction> Queued() {
    auto q = st_.LoadActions();
    EXPECT_TRUE(q) << q.error().message();
    return q ? q->Actions : std::vector<PendingAction>{};
  }

  // Members are built in this order: the store needs the directory's path, and the processor needs
  // the store and the fakes. The fakes are shared pointers so that the tests can script and
  // inspect the same objects the processor uses.
  ScratchDir dir_;
  store::Store st_;
  std::shared_ptr<FakeExecutor> exec_;
  std::shared_ptr<FakeNotifier> note_;
  std::shared_ptr<FakeLogger> log_;
  Processor proc_;
};

PendingAction Act(std::string name, std::string action, std::vector<std::string> sources,
                  std::string policy, std::string status = "pending", std::int64_t notified = 0) {
  return PendingAction{std::move(name),   "1.0.0",           std::move(action), std::move(sources),
                       std::move(policy), std::move(status), notified,          false};
}

TEST_F(ProcessorTest, EachExecutionPolicy) {
  const std::vector<PendingAction> queue = {
      Act("auto", "install", {"config_sync"}, "automatic"),
      Act("gone", "remove", {"config_sync"}, "automatic"),
      Act("broken", "update", {"startup_check"}, "automatic"),
      Act("event", "update", {"config_sync", "skill_event"}, "manual"),
      Act("asked", "update", {"config_sync"}, "manual"),
      Act("told", "update", {"skill_event"}, "manual", "pending", 5),
      Act("held", "remove", {"config_sync"}, "disabled"),
      Act("odd", "install", {"config_sync"}, "whenever"),
      Act("done", "install", {"config_sync"}, "automatic", "succeeded"),
      Act("noop", "refresh", {"config_sync"}, "automatic"),
  };
  struct Case {
    const char* name;
    const char* policy_file;  // null: none
    bool event_runs;
  };
  const Case cases[] = {
      {"no policy file", nullptr, false},
      {"updates not allowed", R"({"schemaVersion": 1, "autoUpdateInstalled": false})", false},
      {"updates allowed", R"({"schemaVersion": 1, "autoUpdateInstalled": true})", true},
      {"unreadable policy counts as not allowed", R"({"autoUpdateInstalled": "yes"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(st_.Dir() / store::kPolicyFile);
    if (c.policy_file != nullptr) WriteFile(st_.Dir() / store::kPolicyFile, c.policy_file);
    Queue(queue);
    exec_->calls.clear();
    exec_->errors = {{"broken", Problem(Error("disk full"))}};
    note_->announced.clear();
    log_->lines.clear();

    ASSERT_TRUE(proc_.ProcessPending(Context(), true));

    std::vector<std::string> calls = {"install auto 1.0.0", "remove gone", "install broken 1.0.0"};
    // An announced update still runs once the policy allows it.
    if (c.event_runs) calls.insert(calls.end(), {"install event 1.0.0", "install told 1.0.0"});
    EXPECT_EQ(exec_->calls, calls);

    std::vector<PendingAction> want = queue;
    want[0].Status = "succeeded";
    want[1].Status = "succeeded";
    want[2].Status = "failed";
    if (c.event_runs) {
      want[3].Status = "succeeded";
      want[5].Status = "succeeded";
    } else {
      want[3].NotifiedAt = kNow;
    }
    want[4].NotifiedAt = kNow;
    want[9].Status = "succeeded";
    EXPECT_EQ(Queued(), want);

    std::vector<std::string> announced;
    for (const auto& a : note_->announced) announced.push_back(a.SkillName);
    const std::vector<std::string> want_announced =
        c.event_runs ? std::vector<std::string>{"asked"}
                     : std::vector<std::string>{"event", "asked"};
    EXPECT_EQ(announced, want_announced);

    std::vector<std::string> lines = {
        "INFO 动作执行成功 auto@1.0.0#install",
        "INFO 动作执行成功 gone@1.0.0#remove",
        "WARN 动作执行失败 broken@1.0.0#update: disk full",
    };
    if (c.event_runs) {
      lines.push_back("INFO 动作执行成功 event@1.0.0#update");
      lines.push_back("INFO 动作执行成功 told@1.0.0#update");
    }
    lines.push_back("INFO 动作执行成功 noop@1.0.0#refresh");
    EXPECT_EQ(log_->lines, lines);
  }
}

// The file is compared as raw text, so a needless save would show as soon as it changed the layout
// or added a field left out here. With notify off, the manual action is neither announced nor
// stamped.
TEST_F(ProcessorTest, WritesNothingWhenNothingRanOrWasAnnounced) {
  const std::string text =
      R"({"schemaVersion":1,"actions":[{"skillName":"m","targetVersion":"1.0.0","action":"update",)"
      R"("sources":["config_sync"],"executionPolicy":"manual","status":"pending"},)"
      R"({"skillName":"d","targetVersion":"1.0.0","action":"remove","executionPolicy":"disabled",)"
      R"("status":"pending"}]})";
  WriteFile(st_.Dir() / store::kPendingActionsFile, text);
  ASSERT_TRUE(proc_.ProcessPending(Context(), /*notify=*/false));
  EXPECT_TRUE(exec_->calls.empty());
  EXPECT_TRUE(note_->announced.empty());
  EXPECT_EQ(ReadFile(st_.Dir() / store::kPendingActionsFile), text);
}

// Results must be merged into the queue as it stands after each action; saving the list loaded at
// the start would lose "z" and the new source of "b".
TEST_F(ProcessorTest, KeepsActionsEnqueuedWhileItRuns) {
  Queue({Act("a", "install", {"config_sync"}, "automatic"),
         Act("b", "install", {"config_sync"}, "automatic")});
  // Another thread plans while "a" installs: a new action, and "b" gains a
  // source.
  exec_->during = [&, once = true]() mutable {
    // The hook fires again for "b", but the queue should change only during "a".
    if (!once) return;
    once = false;
    // Held from load to save, so the read, merge and write form one step for others that take this
    // lock. The hook takes it in the middle of Install, so a planner must be able to get it while
    // an action runs.
    auto guard = st_.LockActions();
    auto q = st_.LoadActions();
    ASSERT_TRUE(q);
    *q = store::UpsertAction(*q, Act("z", "install", {"skill_event"}, "automatic", ""));
    *q = store::UpsertAction(*q, Act("b", "install", {"skill_event"}, "automatic", ""));
    ASSERT_TRUE(st_.SaveActions(*q));
  };
  ASSERT_TRUE(proc_.ProcessPending(Context(), true));
  EXPECT_EQ(exec_->calls, (std::vector<std::string>{"install a 1.0.0", "install b 1.0.0"}));
  // "b" ends with both sources and its result. "z" went in with an empty status, comes back as
  // pending and waits for a later pass, since it arrived after this one began.
  EXPECT_EQ(Queued(),
            (std::vector<PendingAction>{
                Act("a", "install", {"config_sync"}, "automatic", "succeeded"),
                Act("b", "install", {"config_sync", "skill_event"}, "automatic", "succeeded"),
                Act("z", "install", {"skill_event"}, "automatic", "pending"),
            }));
}

// Nobody reads a daemon's failure at a terminal: what to do about it goes into
// the log with it.
TEST_F(ProcessorTest, AFailureIsLoggedWithItsSuggestion) {
  Queue({Act("gone", "install", {"config_sync"}, "automatic")});
  exec_->errors = {
      {"gone", Problem(Error("资源未找到: gone"), "请使用 hivekit find 搜索可用资源")}};
  ASSERT_TRUE(proc_.ProcessPending(Context(), true));
  EXPECT_EQ(log_->lines,
            std::vector<std::string>{"WARN 动作执行失败 gone@1.0.0#install: 资源未找到: "
                                     "gone(建议: 请使用 hivekit find 搜索可用资源)"});
}

TEST_F(ProcessorTest, ShutdownLeavesTheInterruptedActionPendingAndStartsNoOther) {
  Queue({Act("a", "install", {"config_sync"}, "automatic"),
         Act("b", "install", {"config_sync"}, "automatic"),
         Act("c", "install", {"config_sync"}, "automatic")});
  auto [ctx, cancel] = Context().WithCancel();
  exec_->errors = {{"b", Problem(Error("context canceled"))}};
  exec_->during = [&, cancel = cancel]() {
    if (exec_->calls.size() == 2) cancel.Cancel();
  };
  ASSERT_TRUE(proc_.ProcessPending(ctx, true));
  EXPECT_EQ(exec_->calls, (std::vector<std::string>{"install a 1.0.0", "install b 1.0.0"}));
  EXPECT_EQ(Queued(), (std::vector<PendingAction>{
                          Act("a", "install", {"config_sync"}, "automatic", "succeeded"),
                          Act("b", "install", {"config_sync"}, "automatic", "pending"),
                          Act("c", "install", {"config_sync"}, "automatic", "pending"),
                      }));
  EXPECT_EQ(log_->lines, std::vector<std::string>{"INFO 动作执行成功 a@1.0.0#install"});
}

// The queue file does not grow with every action ever run: what succeeded
// leaves it but for a recent history; what waits or failed stays.
TEST_F(ProcessorTest, FinishedActionsArePrunedToARecentHistory) {
  std::vector<PendingAction> queue;
  for (std::size_t i = 0; i < store::kKeptSucceeded + 5; ++i)
    queue.push_back(
        Act("old-" + std::to_string(i), "install", {"config_sync"}, "automatic", "succeeded"));
  queue.push_back(Act("broke", "install", {"config_sync"}, "automatic", "failed"));
  queue.push_back(Act("held", "remove", {"config_sync"}, "disabled"));
  queue.push_back(Act("new", "install", {"config_sync"}, "automatic"));
  Queue(queue);
  ASSERT_TRUE(proc_.ProcessPending(Context(), true));

  auto left = Queued();
  std::vector<std::string> succeeded, others;
  for (const auto& a : left)
    (a.Status == "succeeded" ? succeeded : others).push_back(a.SkillName + ":" + a.Status);
  ASSERT_EQ(succeeded.size(), store::kKeptSucceeded);
  EXPECT_EQ(succeeded.front(), "old-6:succeeded");  // the six oldest went
  EXPECT_EQ(succeeded.back(), "new:succeeded");
  EXPECT_EQ(others, (std::vector<std::string>{"broke:failed", "held:pending"}));
}

// A lone "{" is incomplete JSON. The load error is returned, with a message that begins with the
// Chinese word for "parse", before any action runs.
TEST_F(ProcessorTest, AnUnreadableQueueIsAnError) {
  WriteFile(st_.Dir() / store::kPendingActionsFile, "{");
  auto st = proc_.ProcessPending(Context(), true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("解析 ")) << st.error().message();
  EXPECT_TRUE(exec_->calls.empty());
}

}  // namespace
}  // namespace hivekit::daemon::reconcile
