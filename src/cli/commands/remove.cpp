// remove <name> [--purge-data]: the first word is the resource; the removal
// itself is the workflow the daemon shares, and the lines here say what it did.
#include "workflow/remove.hpp"

#include "base/printable.hpp"
#include "base/strings.hpp"
#include "cli/commands/commands.hpp"
#include "cli/commands/common.hpp"
#include "prompt/prompt.hpp"

namespace hivekit::cli {

namespace {

using model::CommandResult;
using model::ordered_json;

// RunRemove asks for the switch by this exact spelling, so the table entry and the Has() call must
// change together.
constexpr Option kRemoveOptions[] = {
    {"--purge-data", "", "一并清理 Claude Plugin 的数据目录(默认保留)"},
};

// The lines of what went: each installation's, then the lock file's.
std::vector<std::string> DoneLines(const workflow::RemoveReport& report) {
  const std::string& name = report.Name;
  std::vector<std::string> lines;
  for (const workflow::Uninstalled& u : report.Installations) {
    lines.insert(lines.end(), u.PluginLines.begin(), u.PluginLines.end());
    if (u.SkillFilesRemoved) {
      // SubSkills belongs to the whole report, so the same count shows on the line of each
      // installation whose files went. With name "kit", 0 gives "kit 的文件" and 3 gives "kit 的文件（3 个
      // sub-skill）".
      std::string what = report.SubSkills == 0 ? Sprintf("%s 的文件", name.c_str())
                                               : Sprintf("%s 的文件（%zu 个 sub-skill）",
                                                         name.c_str(), report.SubSkills);
      lines.push_back(
          Sprintf("已从 %s (%s) 移除 %s", u.Agent.c_str(), u.Scope.c_str(), what.c_str()));
    }
    for (const std::string& server : u.ServersRemoved)
      lines.push_back(Sprintf("已从 %s 清理 MCP 配置 \"%s\"", u.Agent.c_str(), server.c_str()));
  }
  // A lock failure suppresses both wordings, so the text never claims a lock file change that did
  // not happen. Otherwise EntryDropped separates an entry that is gone from one that only had its
  // installation records changed.
  if (!report.LockFailure) {
    lines.push_back(report.EntryDropped ? "已从锁文件移除 " + name
                                        : Sprintf("已更新锁文件中 %s 的安装记录", name.c_str()));
  }
  if (report.DefinitionRemoved)
    lines.push_back("已删除 MCP server 的定义 " + report.DefinitionRemoved->string());
  return lines;
}

// {"name", "removed": true} or {"agent", "name"}; on failure "errors" joins
// them (keys in ascending order) and "removed" is not claimed.
CommandResult RemoveResult(const workflow::RemoveReport& report) {
  // Built before the errors are looked at, because a removal that failed halfway must still tell
  // what it did remove.
  std::vector<std::string> lines = DoneLines(report);
  std::vector<std::string> errors = report.Failures();
  const bool by_agent = !report.Agent.empty();
  // Names and server names come from the lock file, anyone's text.
  if (errors.empty()) {
    ordered_json data = by_agent ? ordered_json{{"agent", report.Agent}, {"name", report.Name}}
                                 : ordered_json{{"name", report.Name}, {"removed", true}};
    return CommandResult::Ok(JoinEscaped(lines), std::move(data));
  }
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // output: agent (if any), errors, name.
  ordered_json data = ordered_json::object();
  if (by_agent) data["agent"] = report.Agent;
  data["errors"] = errors;
  data["name"] = report.Name;

  // The message carries the finished steps first and the errors after them, while the Error field
  // set below holds the errors alone. Two done lines and one error make a three-line message.
  std::vector<std::string> all = lines;
  all.insert(all.end(), errors.begin(), errors.end());
  CommandResult result = CommandResult::Failure(Join(errors, "; "));
  result.Data = std::move(data);
  result.Message = JoinEscaped(all);
  return result;
}

}  // namespace

std::span<const Option> RemoveOptions() { return kRemoveOptions; }

// Turns the words into a request, runs the shared workflow, and sorts its outcome: unanswered
// question, other error, cancelled, or a report for RemoveResult.
CommandResult RunRemove(const Context& ctx, const std::vector<std::string>& args,
                        const model::GlobalOptions& opts) {
  CommandArgs read = ParseCommandArgs(kRemoveOptions, args);
  workflow::RemoveRequest request;
  request.Purge = read.Has("--purge-data");
  // Only the first operand counts; later ones are ignored. Without one the name stays empty and
  // the check below stops before the workflow is called.
  if (std::vector<std::string> words = read.Operands(); !words.empty())
    request.Name = words.front();
  if (request.Name.empty())
    return CommandResult::Failure("缺少参数: <name>", "用法: hivekit remove <name>");
  request.Scope = opts.Scope;
  request.Agent = opts.Agent;

  auto removed = workflow::Remove(ctx, request, QuestionsFor(opts));
  // This must come before the general error return, which would also catch an unanswered
  // confirmation and lose the hint to repeat the command with -y.
  if (!removed && removed.error().Cause.As<prompt::Unanswered>() != nullptr)
    return CommandResult::Failure(Sprintf("标准输入不是终端，无法确认卸载 %s；确认卸载请加 -y",
                                          EscapeControls(request.Name).c_str()),
                                  "hivekit remove " + EscapeControls(request.Name) + " -y");
  if (!removed) return CommandResult::Failure(removed.error());
  // Declining is a success, not an error. It has to be caught here, since RemoveResult would word
  // a report without failures as a finished removal.
  if (removed->Cancelled) return CommandResult::Ok("已取消卸载");
  return RemoveResult(*removed);
}

}  // namespace hivekit::cli
