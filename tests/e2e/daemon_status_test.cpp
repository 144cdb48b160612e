/*
 * Checks what the daemon status command makes of a hand-written run/status.json in the sandbox
 * home. One parameterised test takes its cases from a table of file contents and expected text,
 * and a separate test covers an unparsable file and the JSON output. No daemon is started, so the
 * reported state has to come from the file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e.hpp"

namespace hivekit::e2e {
namespace {

namespace fs = std::filesystem;

struct StatusCase {
  // Becomes the suffix of the generated test name, so it must be unique and made of letters,
  // digits and underscores.
  const char* name;
  const char* file;  // run/status.json, or nullptr for none
  // Looked for as a substring of standard output, so other text may surround it.
  const char* message;
};

class DaemonStatusTest : public HivekitTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(DaemonStatusTest, ReadsTheStatusFileOnly) {
  const StatusCase& c = GetParam();
  // With nullptr not even the run folder exists; that reads as stopped and is no error.
  if (c.file != nullptr) {
    fs::create_directories(home() / ".hivekit" / "run");
    std::ofstream(home() / ".hivekit" / "run" / "status.json") << c.file;
  }
  auto text = Run({"daemon", "status"});
  EXPECT_EQ(text.ExitCode, 0) << text.Err;
  EXPECT_NE(text.Out.find(c.message), std::string::npos) << text.Out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DaemonStatusTest,
    ::testing::Values(StatusCase{"none", nullptr, "daemon 状态: stopped\n"},
                      StatusCase{"running",
                                 R"({"state":"running","deviceId":"dev-1","pid":42,"updatedAt":1})",
                                 "daemon 状态: running (device=dev-1)\n"},
                      StatusCase{"detail",
                                 R"({"state":"credential_expired","deviceId":"","pid":0,)"
                                 R"("detail":"设备凭证已过期","updatedAt":1})",
                                 "daemon 状态: credential_expired — 设备凭证已过期\n"},
                      StatusCase{"last_failure",
                                 R"({"state":"running","deviceId":"dev-1","pid":42,"updatedAt":1,)"
                                 R"("lastFailure":{"action":"hello@1.0.0#install",)"
                                 R"("error":"所有目标 Agent 安装均失败: codex: boom","at":1}})",
                                 "daemon 状态: running (device=dev-1)\n最近一次失败的动作: "
                                 "hello@1.0.0#install: 所有目标 Agent 安装均失败: codex: boom\n"},
                      // The detail quotes the server: its controls are shown, not obeyed.
                      StatusCase{"hostileDetail",
                                 R"({"state":"running","deviceId":"d\u001b]0;x\u0007","pid":1,)"
                                 R"("detail":"bad\nrunning \u001b[2J\u009b","updatedAt":1})",
                                 "daemon 状态: running (device=d\\x1b]0;x\\x07) — "
                                 "bad\\x0arunning \\x1b[2J\\u009b\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HivekitTest, DaemonStatusOfABrokenFileFailsAndJsonCarriesTheRecord) {
  fs::create_directories(home() / ".hivekit" / "run");
  // A file that exists but does not parse is a failure, in contrast to a missing one.
  std::ofstream(home() / ".hivekit" / "run" / "status.json") << "{not json";
  EXPECT_EQ(Run({"daemon", "status"}).ExitCode, 1);

  // Opening the stream truncates the file, so the broken text is gone before the second run.
  std::ofstream(home() / ".hivekit" / "run" / "status.json")
      << R"({"state":"running","deviceId":"dev-1","pid":42,"updatedAt":7})";
  auto json = Run({"daemon", "status", "--json"});
  EXPECT_EQ(json.ExitCode, 0) << json.Err;
  // The members keep the order of the file, and the absent detail and lastFailure are not added as
  // empty ones.
  EXPECT_EQ(json.Out,
            "{\n  \"state\": \"running\",\n  \"deviceId\": \"dev-1\",\n  \"pid\": 42,\n"
            "  \"updatedAt\": 7\n}\n");
}

}  // namespace
}  // namespace hivekit::e2e
