// `outdated`: for each resource of a lock file (the one updateall would
// update), what is installed and the newest its source offers, asked without
// downloading anything: the registry's versions (and how far a group's policy
// lets a resource the daemon installed go), a git remote's commit for the
// recorded ref; a local folder has nothing to compare with.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/printable.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "cli/commands/availability.hpp"
#include "cli/commands/commands.hpp"
#include "lock/lock.hpp"
#include "registry/registry.hpp"
#include "workflow/update.hpp"

namespace hivekit::cli {

namespace {

using model::CommandResult;
using model::ordered_json;

// Pads `text` with blanks to `width` terminal columns, and two more.
std::string Pad(const std::string& text, std::size_t width) {
  std::size_t n = TerminalColumns(text);
  return text + std::string(width > n ? width - n : 0, ' ') + "  ";
}

}  // namespace

CommandResult RunOutdated(const Context& ctx, const std::vector<std::string>&,
                          const model::GlobalOptions& opts) {
  auto lock = workflow::ChooseLockToUpdate(opts.Scope, opts.ScopeGiven);
  if (!lock) return CommandResult::Failure(lock.error());
  auto lf = lock::ReadLock(lock->Path);
  if (!lf) return CommandResult::Failure(lf.error().message());
  if (lf->Resources.empty())
    return CommandResult::Ok("锁文件为空: " + lock->Path.string(),
                             ordered_json{{"resources", ordered_json::array()}});
  auto policies = workflow::GroupPolicies(lock->Scope);
  if (!policies) return CommandResult::Failure(policies.error().message());

  struct Row {
    std::string Name, Type, Source, Installed, Available;
    bool Behind;
  };
  std::vector<Row> rows;
  ordered_json items = ordered_json::array();
  // Made only when a registry resource needs it.
  std::unique_ptr<registry::Provider> provider;
  for (const auto& [name, entry] : lf->Resources) {
    if (!provider && entry.Source.Type == model::kLockSourceServer)
      provider = registry::GetRegistryProvider(ctx);
    auto policy = policies->find(name);
    workflow::Availability a = workflow::FindAvailability(
        ctx, provider.get(), name, entry, policy == policies->end() ? "" : policy->second, true,
        workflow::GitRef::kRecorded);
    rows.push_back(Row{EscapeControls(name), EscapeControls(entry.Type),
                       EscapeControls(entry.Source.Type), InstalledText(a), AvailableText(a),
                       a.Behind()});
    items.push_back(AvailabilityJSON(name, entry, a));
  }

  std::size_t widths[4] = {TerminalColumns("名称"), TerminalColumns("类型"),
                           TerminalColumns("来源"), TerminalColumns("已安装")};
  for (const Row& r : rows) {
    widths[0] = std::max(widths[0], TerminalColumns(r.Name));
    widths[1] = std::max(widths[1], TerminalColumns(r.Type));
    widths[2] = std::max(widths[2], TerminalColumns(r.Source));
    widths[3] = std::max(widths[3], TerminalColumns(r.Installed));
  }
  std::vector<std::string> lines{lock->Path.string() + " 记录的资源:", ""};
  auto line = [&](const std::string& a, const std::string& b, const std::string& c,
                  const std::string& d, const std::string& e) {
    lines.push_back("  " + Pad(a, widths[0]) + Pad(b, widths[1]) + Pad(c, widths[2]) +
                    Pad(d, widths[3]) + e);
  };
  line("名称", "类型", "来源", "已安装", "最新可用");
  size_t behind = 0;
  for (const Row& r : rows) {
    line(r.Name, r.Type, r.Source, r.Installed, r.Available);
    behind += r.Behind ? 1 : 0;
  }
  lines.push_back("");
  lines.push_back(Sprintf("共 %zu 个资源；%zu 个有新版本", rows.size(), behind) +
                  (behind > 0 ? "，hivekit updateall 更新它们" : ""));
  return CommandResult::Ok(Join(lines, "\n"), ordered_json{{"resources", std::move(items)}});
}

}  // namespace hivekit::cli
