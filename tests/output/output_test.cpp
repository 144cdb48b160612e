/*
 * Feeds command results to HandleResult and checks exactly what reaches the output stream and the
 * error stream. The helper runs each call under a log capture that also sets whether colour is on.
 * JSON mode puts results and failures alike on the output stream, unless encoding itself fails;
 * text mode splits the message from the error and suggestion.
 */
#include "output/output.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "logx/logx.hpp"

namespace hivekit::output {
namespace {

using model::CommandResult;
using model::ordered_json;

struct Printed {
  std::string out, err;
};

// HandleResult takes no colour argument, so the flag goes through the capture, which must stay
// alive during the call. What the capture collects in log is not checked.
Printed Print(const CommandResult& result, bool json, bool color = false) {
  std::ostringstream out, err, log;
  logx::ScopedCapture capture(log, color);
  model::GlobalOptions options;
  options.JSON = json;
  HandleResult(out, err, result, options);
  return {out.str(), err.str()};
}

// The data is set afterwards because the call to Failure passes only a message and a suggestion.
// Passing nullptr gives a null value, which the output treats as no data.
CommandResult Failed(std::string message, std::string suggestion, ordered_json data) {
  CommandResult r = CommandResult::Failure(std::move(message), std::move(suggestion));
  r.Data = std::move(data);
  return r;
}

TEST(HandleResultTest, JsonDocuments) {
  // A default-built result counts as a failure, yet has no error record, so its JSON document is
  // an "error" of null. Its message must not show up.
  CommandResult no_error;
  no_error.Message = "not printed";
  struct Case {
    const char* name;
    CommandResult result;
    std::string out;
  } cases[] = {
      {"success without data", CommandResult::Ok("not printed"), "null\n"},
      {"success prints data alone",
       CommandResult::Ok("not printed", {{"name", "<a&b>"}, {"tags", ordered_json::array()}}),
       "{\n  \"name\": \"\\u003ca\\u0026b\\u003e\",\n  \"tags\": []\n}\n"},
      {"failure with suggestion and data", Failed("坏了", "重试", {{"n", 1}}),
       "{\n  \"error\": {\n    \"message\": \"坏了\",\n    \"suggestion\": \"重试\"\n  },\n"
       "  \"data\": {\n    \"n\": 1\n  }\n}\n"},
      {"failure without suggestion or data", Failed("x", "", nullptr),
       "{\n  \"error\": {\n    \"message\": \"x\"\n  }\n}\n"},
      {"failure without error record", no_error, "{\n  \"error\": null\n}\n"},
  };
  for (const auto& c : cases) {
    // Colour is on for all these cases, to show that no escape codes get into the JSON.
    Printed p = Print(c.result, /*json=*/true, /*color=*/true);
    EXPECT_EQ(p.out, c.out) << c.name;
    EXPECT_EQ(p.err, "") << c.name;
  }
}

TEST(HandleResultTest, JsonEncodeFailureGoesToStderr) {
  // NaN has no JSON form, so encoding must fail. The output stream then stays empty instead of
  // holding part of a document.
  auto result = CommandResult::Ok("", {{"v", std::numeric_limits<double>::quiet_NaN()}});
  Printed plain = Print(result, /*json=*/true);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, "错误: 无法序列化 JSON 输出: json: unsupported value: NaN\n");
  Printed red = Print(result, /*json=*/true, /*color=*/true);
  EXPECT_EQ(red.err, "\x1b[31m错误: 无法序列化 JSON 输出: json: unsupported value: NaN\x1b[0m\n");
}

TEST(HandleResultTest, Text) {
  // This failure also carries a message, which goes to the output stream while its error and
  // suggestion go to the error stream.
  CommandResult failed_with_message = Failed("没有找到", "先运行 find", nullptr);
  failed_with_message.Message = "部分完成";
  CommandResult failed_bare;
  struct Case {
    const char* name;
    CommandResult result;
    bool color;
    // In colour, errors are red and suggestions yellow. Each line is reset before its newline, so
    // colour does not run on into the next line.
    Printed want;
  } cases[] = {
      {"success with message",
       CommandResult::Ok("已安装", {{"ignored", 1}}),
       true,
       {"已安装\n", ""}},
      {"success without message", CommandResult::Ok(), false, {"", ""}},
      {"failure: message on stdout, error on stderr",
       failed_with_message,
       false,
       {"部分完成\n", "错误: 没有找到\n建议: 先运行 find\n"}},
      {"failure in colour",
       Failed("e", "s", nullptr),
       true,
       {"", "\x1b[31m错误: e\x1b[0m\n\x1b[33m建议: s\x1b[0m\n"}},
      {"failure without suggestion", Failed("e", "", nullptr), false, {"", "错误: e\n"}},
      {"failure without error record", failed_bare, true, {"", ""}},
  };
  for (const auto& c : cases) {
    Printed p = Print(c.result, /*json=*/false, c.color);
    EXPECT_EQ(p.out, c.want.out) << c.name;
    EXPECT_EQ(p.err, c.want.err) << c.name;
  }
}

}  // namespace
}  // namespace hivekit::output
