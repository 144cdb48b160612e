/*
 * Carries a switch command from its arguments to its result, around the work the command itself
 * does on the agents. StartSwitch takes the scope lock before reading the lock file and hands both
 * over in one SwitchTarget, so the lock is still held when RecordSwitch changes that loaded copy
 * and writes it back. SwitchResult then builds the reply from the lines and errors gathered along
 * the way, and any error makes it a failure.
 */
#include "cli/commands/enable_switch.hpp"

#include <algorithm>

#include "base/printable.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "cli/commands/common.hpp"
#include "cli/options.hpp"
#include "lock/lock.hpp"

namespace hivekit::cli::internal {

using model::CommandResult;
using model::ordered_json;

std::expected<SwitchTarget, CommandResult> StartSwitch(const Context& ctx, std::string_view command,
                                                       const std::vector<std::string>& args,
                                                       const model::GlobalOptions& opts) {
  // With an empty option table only the operands matter here. The first one is the name and
  // further ones are ignored; an empty name is treated like a missing one.
  const std::vector<std::string> words = ParseCommandArgs({}, args).Operands();
  if (words.empty() || words.front().empty())
    return std::unexpected(CommandResult::Failure(
        "缺少参数: <name>", "用法: hivekit " + std::string(command) + " <name>"));
  const std::string& name = words.front();

  // Locking must come before the read: otherwise another process could write the file in between,
  // and RecordSwitch would overwrite that change with stale data.
  auto held = AcquireScopeLockOrResult(ctx, opts.Scope);
  if (!held) return std::unexpected(std::move(held.error()));
  auto lock_path = lock::GetLockPath(opts.Scope);
  if (!lock_path) return std::unexpected(CommandResult::Failure(lock_path.error().message()));
  auto lf = lock::ReadLock(*lock_path);
  if (!lf) return std::unexpected(CommandResult::Failure(lf.error().message()));

  auto found = lf->Resources.find(name);
  if (found == lf->Resources.end())
    return std::unexpected(
        CommandResult::Failure("资源未找到: " + name, "使用 hivekit list 查看所有已安装资源"));

  std::vector<size_t> selected;
  const auto& installations = found->second.Installations;
  // Without an agent filter every installation is selected. One agent can match several times, for
  // instance once per scope.
  for (size_t i = 0; i < installations.size(); ++i)
    if (opts.Agent.empty() || installations[i].Agent == opts.Agent) selected.push_back(i);
  // Reached either because the filter matched nothing or because the entry has no installations at
  // all; the two get different messages.
  if (selected.empty()) {
    if (!opts.Agent.empty())
      return std::unexpected(CommandResult::Failure(
          Sprintf("%s 未安装到 agent %s", name.c_str(), Quote(opts.Agent).c_str())));
    return std::unexpected(CommandResult::Failure("资源未找到: " + name));
  }
  // The references found and installations point into the lock file being moved here, so they must
  // not be used past this point.
  return SwitchTarget{std::move(*held), std::move(*lock_path), std::move(*lf), name,
                      std::move(selected)};
}

bool RecordSwitch(SwitchTarget& target, const std::vector<size_t>& switched, bool disabled,
                  std::string_view done, std::vector<std::string>& lines,
                  std::vector<std::string>& errors) {
  // The loaded copy is changed in place, and it keeps the new flags even if the write below fails.
  model::LockEntry& entry = target.Entry();
  for (size_t i : switched) {
    entry.Installations[i].Disabled = disabled;
    entry.Installations[i].DisabledSubSkills.clear();
  }
  // all_of is true for an empty range, so the first test keeps an entry without installations from
  // counting as disabled. With two installations and one disabled, the entry stays enabled.
  entry.Disabled = !entry.Installations.empty() &&
                   std::all_of(entry.Installations.begin(), entry.Installations.end(),
                               [](const model::AgentInstallation& i) { return i.Disabled; });
  entry.UpdatedAt = NowRFC3339Milli();
  auto written = lock::WriteLock(target.LockPath, target.Lock);
  if (written) {
    lines.push_back(std::string(done) + " " + target.Name);
    return true;
  }
  errors.push_back(Sprintf("锁文件更新失败: %s。请手动编辑 %s", written.error().message().c_str(),
                           target.LockPath.c_str()));
  return false;
}

CommandResult SwitchResult(const std::string& name, bool disabled,
                           const std::vector<std::string>& lines,
                           const std::vector<std::string>& errors) {
  if (errors.empty())
    return CommandResult::Ok(JoinEscaped(lines),
                             ordered_json{{"disabled", disabled}, {"name", name}});
  std::vector<std::string> all = lines;
  all.insert(all.end(), errors.begin(), errors.end());
  // The failure carries only the errors, while the message set below also shows the steps that did
  // succeed, ahead of the errors.
  CommandResult result = CommandResult::Failure(Join(errors, "; "));
  result.Data = ordered_json{{"errors", errors}, {"name", name}};
  result.Message = JoinEscaped(all);
  return result;
}

}  // namespace hivekit::cli::internal
