// The doctor report's text and JSON forms, and the update history it ends with.
#include <nlohmann/json.hpp>

#include "base/printable.hpp"
#include "base/strings.hpp"
#include "cli/commands/doctor/checks.hpp"
#include "httpx/httpx.hpp"
#include "logx/logx.hpp"

namespace hivekit::cli::doctor {

namespace {

std::string Bold(std::string_view s) {
  return logx::ColorEnabled() ? "\x1b[1m" + std::string(s) + "\x1b[0m" : std::string(s);
}
std::string Dim(std::string_view s) {
  return logx::ColorEnabled() ? "\x1b[2m" + std::string(s) + "\x1b[0m" : std::string(s);
}

}  // namespace

// The suggestion key is left out entirely when the check has none, rather than written as null,
// and it is kept for a passing check too, unlike in RenderReport.
model::ordered_json ToJSON(const CheckResult& check) {
  model::ordered_json j{{"name", check.Name}, {"pass", check.Pass}, {"message", check.Message}};
  if (check.Suggestion) j["suggestion"] = *check.Suggestion;
  return j;
}

std::string RenderUpdateLogSection(const std::vector<UpdateLogEntry>& entries) {
  // The empty first element makes the joined text open with a newline, which sets the section
  // apart from whatever is printed before it.
  std::vector<std::string> lines{"", Bold("最近自动更新记录")};
  std::string rule;
  // The rule character takes several bytes in UTF-8, so it is appended as a string; the fill
  // constructor of std::string repeats a single char only.
  for (int i = 0; i < 50; ++i) rule += "─";
  lines.push_back(Dim(rule));
  if (entries.empty()) lines.push_back(Dim("  尚无自动更新记录"));
  for (const UpdateLogEntry& e : entries) {
    std::string mark = e.Ok ? logx::Colorize(logx::kGreen, "✓") : logx::Colorize(logx::kRed, "✗");
    std::string at = e.At;
    // Turns an RFC 3339 stamp into a readable one: "2024-05-01T08:30:00.123Z" becomes "2024-05-01
    // 08:30:00", since date, space and time take 10 + 1 + 8 = 19 characters. A shorter value is
    // not cut.
    if (auto t = at.find('T'); t != std::string::npos) at[t] = ' ';
    if (at.size() > 19) at.resize(19);
    // The versions and the failure come from the release site.
    std::string line = "  " + mark + " " + EscapeControls(at) + "  " + EscapeControls(e.From) +
                       " → " + EscapeControls(e.To);
    if (!e.Error.empty()) line += Dim("  (" + EscapeControls(e.Error) + ")");
    lines.push_back(std::move(line));
  }
  return Join(lines, "\n");
}

// Any origin other than "env" and "installation" is shown as built in. The URL is redacted before
// it is escaped, so RedactURL sees the address as it was configured.
std::string RenderReleaseSite(const selfupdate::ReleaseSite& site) {
  std::string from = site.From == "env"            ? "来自 HIVEKIT_INSTALL_BASE_URL"
                     : site.From == "installation" ? "安装时记录"
                                                   : "内置";
  // A site's address may carry credentials.
  return "\n" +
         Dim("  发布站点: " + EscapeControls(httpx::RedactURL(site.URL)) + " (" + from + ")");
}

std::string RenderReport(const std::vector<CheckResult>& checks,
                         const std::vector<UpdateLogEntry>& history) {
  std::vector<std::string> lines{"环境诊断结果:"};
  int passed = 0;
  for (const CheckResult& c : checks) {
    if (c.Pass) ++passed;
    std::string verdict =
        c.Pass ? logx::Colorize(logx::kGreen, "PASS") : logx::Colorize(logx::kRed, "FAIL");
    // Findings name resources and servers from lock files and agents' files.
    lines.push_back("  [" + verdict + "] " + c.Name + ": " + EscapeControls(c.Message));
    // A passing check's suggestion is not printed; in the text form advice goes only with a
    // failure.
    if (!c.Pass && c.Suggestion)
      lines.push_back("         " + logx::Colorize(logx::kYellow, "建议") + ": " +
                      EscapeControls(*c.Suggestion));
  }
  lines.push_back("");
  // Failures are derived as total minus passed, so the two counts always add up to the total. The
  // casts match the size to %d.
  lines.push_back(Sprintf("共 %d 项检查: %d 通过, %d 失败", static_cast<int>(checks.size()), passed,
                          static_cast<int>(checks.size()) - passed));
  return Join(lines, "\n") + "\n" + RenderUpdateLogSection(history);
}

}  // namespace hivekit::cli::doctor
