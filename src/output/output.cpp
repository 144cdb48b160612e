/*
 * Renders a finished command result in the form the JSON option chooses, then flushes both
 * streams. In JSON mode one document goes to out and Message is not printed. In text mode Message
 * goes to out as it is, while the error and suggestion go to err with their control characters
 * escaped.
 */
#include "output/output.hpp"

#include <ostream>

#include "base/json.hpp"
#include "base/printable.hpp"
#include "base/strings.hpp"
#include "logx/logx.hpp"

namespace hivekit::output {

namespace {

using model::ordered_json;

ordered_json FailureDocument(const model::CommandResult& result) {
  ordered_json doc = ordered_json::object();
  if (result.Error) {
    ordered_json error = {{"message", result.Error->Message}};
    if (!result.Error->Suggestion.empty()) error["suggestion"] = result.Error->Suggestion;
    doc["error"] = std::move(error);
  } else {
    // A failure without error details still gets the key, as {"error": null}.
    doc["error"] = nullptr;
  }
  if (!result.Data.is_null()) doc["data"] = result.Data;
  return doc;
}

void PrintJSON(std::ostream& out, std::ostream& err, const model::CommandResult& result) {
  // The conditional yields a temporary, so Data is copied on success; binding it to the reference
  // keeps it alive until the function returns.
  const ordered_json& value = result.Success ? result.Data : FailureDocument(result);
  auto text = EncodeJSON(value, JsonStyle::kIndented);
  if (!text) {
    err << logx::Colorize(logx::kRed, "错误: 无法序列化 JSON 输出: " + text.error().message())
        << '\n';
    return;
  }
  out << *text << '\n';
}

// An error often quotes others' text (a server's message, a name from a lock
// file) and is never coloured by its maker, so its controls are shown escaped;
// its own line breaks stay.
std::string ShownError(std::string_view text) {
  std::vector<std::string> lines = Split(text, '\n');
  // Splitting first keeps the line feeds out of reach of the escaping; Join puts them back.
  for (std::string& line : lines) line = EscapeControls(line);
  return Join(lines, "\n");
}

void PrintText(std::ostream& out, std::ostream& err, const model::CommandResult& result) {
  if (!result.Message.empty()) out << result.Message << '\n';
  if (result.Success || !result.Error) return;
  // Escaping comes before colouring, so it cannot touch the colour codes.
  err << logx::Colorize(logx::kRed, "错误: " + ShownError(result.Error->Message)) << '\n';
  if (!result.Error->Suggestion.empty())
    err << logx::Colorize(logx::kYellow, "建议: " + ShownError(result.Error->Suggestion)) << '\n';
}

}  // namespace

void HandleResult(std::ostream& out, std::ostream& err, const model::CommandResult& result,
                  const model::GlobalOptions& options) {
  if (options.JSON) {
    PrintJSON(out, err, result);
  } else {
    PrintText(out, err, result);
  }
  out.flush();
  err.flush();
}

}  // namespace hivekit::output
