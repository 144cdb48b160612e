// The doctor report's text and JSON forms, and the update history it ends with.
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/jsondepth.hpp"
#include "base/printable.hpp"
#include "base/strings.hpp"
#include "cli/commands/doctor/checks.hpp"
#include "logx/logx.hpp"

namespace hivekit::cli::doctor {

namespace {

// Longer history lines are not records this program wrote.
constexpr std::size_t kMaxLogLine = 64 * 1024;

std::string Bold(std::string_view s) {
  return logx::ColorEnabled() ? "\x1b[1m" + std::string(s) + "\x1b[0m" : std::string(s);
}
std::string Dim(std::string_view s) {
  return logx::ColorEnabled() ? "\x1b[2m" + std::string(s) + "\x1b[0m" : std::string(s);
}

std::optional<UpdateLogEntry> DecodeLogLine(const std::string& line) {
  if (!jsonraw::CheckDepth(line)) return std::nullopt;
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  UpdateLogEntry e;
  auto str = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!str("at", e.At) || !str("from", e.From) || !str("to", e.To) || !str("error", e.Error))
    return std::nullopt;
  if (auto ok = j.find("ok"); ok != j.end() && !ok->is_null()) {
    if (!ok->is_boolean()) return std::nullopt;
    e.Ok = ok->get<bool>();
  }
  return e;
}

}  // namespace

model::ordered_json ToJSON(const CheckResult& check) {
  model::ordered_json j{{"name", check.Name}, {"pass", check.Pass}, {"message", check.Message}};
  if (check.Suggestion) j["suggestion"] = *check.Suggestion;
  return j;
}

Result<std::vector<UpdateLogEntry>> ReadRecentLogs(const std::filesystem::path& path, int count) {
  std::vector<UpdateLogEntry> entries;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return entries;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open log " + path.string() + ": cannot open");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLogLine) continue;
    if (TrimSpace(line).empty()) continue;
    if (auto e = DecodeLogLine(line)) entries.push_back(std::move(*e));
  }
  if (in.bad()) return Fail("read log " + path.string() + ": read error");
  if (count >= 0 && static_cast<std::size_t>(count) < entries.size())
    entries.erase(entries.begin(), entries.end() - count);
  return entries;
}

std::string RenderUpdateLogSection(const std::vector<UpdateLogEntry>& entries) {
  std::vector<std::string> lines{"", Bold("最近自动更新记录")};
  std::string rule;
  for (int i = 0; i < 50; ++i) rule += "─";
  lines.push_back(Dim(rule));
  if (entries.empty()) lines.push_back(Dim("  尚无自动更新记录"));
  for (const UpdateLogEntry& e : entries) {
    std::string mark = e.Ok ? logx::Colorize(logx::kGreen, "✓") : logx::Colorize(logx::kRed, "✗");
    std::string at = e.At;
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
    if (!c.Pass && c.Suggestion)
      lines.push_back("         " + logx::Colorize(logx::kYellow, "建议") + ": " +
                      EscapeControls(*c.Suggestion));
  }
  lines.push_back("");
  lines.push_back(Sprintf("共 %d 项检查: %d 通过, %d 失败", static_cast<int>(checks.size()), passed,
                          static_cast<int>(checks.size()) - passed));
  return Join(lines, "\n") + "\n" + RenderUpdateLogSection(history);
}

}  // namespace hivekit::cli::doctor
