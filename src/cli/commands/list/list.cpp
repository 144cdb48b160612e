// list [<name>]: what the lock file of the scope records, as a short table in
// the file's own order or one resource in detail; `--remote` lists the registry,
// or with a folder or git address the plugins of a Claude Code marketplace.
// Never changes a file.
#include <algorithm>
#include <string_view>

#include "base/printable.hpp"
#include "base/strings.hpp"
#include "cli/commands/commands.hpp"
#include "cli/commands/list/remote.hpp"
#include "lock/lock.hpp"
#include "logx/logx.hpp"
#include "workflow/source.hpp"

namespace hivekit::cli {

namespace {

using model::CommandResult;
using model::ordered_json;

constexpr Option kListOptions[] = {
    {"--remote",
     "",
     "列出服务器上可安装的资源(按类型分组),而非本机已安装的;给出目录或 git 地址时列出该 Claude "
     "Code Marketplace 提供的 plugin",
     {},
     "[<source>]"},
    {"--type", "", "只列出该类型的资源", "skill|plugin|mcp"},
};

struct ListArgs {
  bool Remote = false;
  std::string Type;
  std::string Name;
};

ListArgs ParseListArgs(const std::vector<std::string>& args) {
  CommandArgs read = ParseCommandArgs(kListOptions, args);
  ListArgs parsed;
  parsed.Remote = read.Has("--remote");
  parsed.Type = read.Last("--type").value_or("");
  if (std::vector<std::string> words = read.Operands(); !words.empty()) parsed.Name = words.front();
  return parsed;
}

// Starting from an explicit array makes an entry without installations print as [] rather than
// null.
ordered_json Installations(const model::LockEntry& entry) {
  ordered_json list = ordered_json::array();
  for (const model::AgentInstallation& inst : entry.Installations) list.push_back(inst);
  return list;
}

// The short table, built row by row as the lock file is read. JSON rows carry
// every installation and are built only when `lf` is given (JSON output): text
// output shows none of that, and a lock file of a thousand resources would pay
// for it on every listing.
class Table {
 public:
  // Holds `type` and `agent` by reference and `lf` by pointer, so all three must outlive the
  // table; a temporary string passed here would dangle.
  Table(const std::string& type, const std::string& agent, const model::LockFile* lf)
      : type_(type), agent_(agent), lf_(lf) {
    Clear();
  }

  // Sets the starting state and also serves as the restart callback given to lock::ListLock, so it
  // must undo everything Add gathers: both counts, the JSON rows and the text.
  void Clear() {
    total_ = count_ = 0;
    rows_ = ordered_json::array();
    // Room for about a thousand rows at once: growing a large table by
    // doubling would copy it into fresh pages time and again.
    text_.reserve(64 * 1024);
    text_ = "已安装资源:\n";
  }

  void Add(const model::LockListingRow& row) {
    ++total_;
    if (!type_.empty() && row.Type != type_) return;
    if (!agent_.empty() && std::find(row.Agents.begin(), row.Agents.end(),
                                     std::string_view(agent_)) == row.Agents.end())
      return;
    ++count_;
    if (lf_ != nullptr) {
      const model::LockEntry& entry = lf_->Resources.at(std::string(row.Name));
      ordered_json r{{"name", row.Name},
                     {"type", entry.Type},
                     {"version", entry.Version},
                     {"installations", Installations(entry)}};
      if (entry.Disabled) r["disabled"] = true;
      rows_.push_back(std::move(r));
    }
    // A project's lock file is anyone's text.
    text_ += "\n  ";
    text_ += EscapeControls(row.Name);
    text_ += "  (";
    text_ += EscapeControls(row.Type);
    text_ += ")  v";
    text_ += EscapeControls(row.Version);
    text_ += "  ";
    if (row.Disabled) {
      text_ += disabled_;
    } else if (!row.DisabledAgents.empty()) {
      // Enabled, but not everywhere: which agents lack it is worth a glance.
      std::vector<std::string> agents;
      for (std::string_view agent : row.DisabledAgents) agents.push_back(EscapeControls(agent));
      text_ += logx::Colorize(logx::kYellow, "[部分停用: " + Join(agents, ", ") + "]");
    } else {
      text_ += enabled_;
    }
  }

  // Moves the text and rows out, so the table is spent afterwards; the && qualifier makes callers
  // say so with std::move. With five entries and none of the requested type, total_ is 5 and
  // count_ is 0, giving the "no match" message instead of "nothing installed".
  CommandResult Result() && {
    if (total_ == 0) return CommandResult::Ok("无已安装资源", ordered_json::array());
    if (count_ == 0) return CommandResult::Ok("无匹配的已安装资源", ordered_json::array());
    text_ += Sprintf("\n\n共 %zu 个资源", count_);
    return CommandResult::Ok(std::move(text_), std::move(rows_));
  }

 private:
  const std::string& type_;
  const std::string& agent_;
  const model::LockFile* lf_;
  // Both labels are coloured once per table, not once per row.
  const std::string disabled_ = logx::Colorize(logx::kYellow, "[停用]");
  const std::string enabled_ = logx::Colorize(logx::kGreen, "[启用]");
  size_t total_ = 0;
  size_t count_ = 0;
  ordered_json rows_;
  std::string text_;
};

CommandResult ShowDetail(const model::LockFile& lf, const std::string& name) {
  auto found = lf.Resources.find(name);
  if (found == lf.Resources.end())
    return CommandResult::Failure("资源未找到: " + name, "使用 hivekit list 查看所有已安装资源");
  const model::LockEntry& entry = found->second;

  ordered_json data{{"name", name},
                    {"type", entry.Type},
                    {"version", entry.Version},
                    {"source", entry.Source},
                    {"integrity", entry.Integrity},
                    {"installations", Installations(entry)},
                    {"installedAt", entry.InstalledAt},
                    {"updatedAt", entry.UpdatedAt}};
  if (entry.Disabled) data["disabled"] = true;

  auto shown = [](std::string_view text) { return EscapeControls(text); };
  std::string origin = "来源: " + shown(entry.Source.Type);
  if (!entry.Source.URL.empty()) origin += " " + shown(entry.Source.URL);
  if (!entry.Source.Repo.empty()) origin += " " + shown(entry.Source.Repo);
  std::vector<std::string> lines{
      Sprintf("%s (%s) v%s", shown(name).c_str(), shown(entry.Type).c_str(),
              shown(entry.Version).c_str()),
      "",
      entry.Disabled ? "状态: 已停用" : "状态: 已启用",
      origin,
      "完整性: " + shown(entry.Integrity),
      "安装时间: " + shown(entry.InstalledAt),
      "更新时间: " + shown(entry.UpdatedAt),
      "",
      "安装位置:",
  };
  const std::string off = " " + logx::Colorize(logx::kYellow, "[停用]");
  for (const model::AgentInstallation& inst : entry.Installations)
    lines.push_back(Sprintf("  - %s (%s, %s)", shown(inst.Agent).c_str(), shown(inst.Scope).c_str(),
                            shown(inst.Mode).c_str()) +
                    (inst.Disabled ? off : ""));
  return CommandResult::Ok(Join(lines, "\n"), std::move(data));
}

}  // namespace

std::span<const Option> ListOptions() { return kListOptions; }

CommandResult RunList(const Context& ctx, const std::vector<std::string>& args,
                      const model::GlobalOptions& opts) {
  ListArgs parsed = ParseListArgs(args);
  if (parsed.Remote) {
    // A bare word after --remote is no source and is ignored, as it always was.
    if (!parsed.Name.empty() &&
        workflow::ClassifyArgument(parsed.Name) != workflow::ArgumentKind::kRegistry)
      return ListMarketplace(ctx, parsed.Name, opts.JSON);
    return ListRemote(ctx, parsed.Type, opts.JSON);
  }

  auto lock_path = lock::GetLockPath(opts.Scope);
  if (!lock_path) return CommandResult::Failure(lock_path.error().message());

  if (parsed.Name.empty() && !opts.JSON) {
    Table table(parsed.Type, opts.Agent, nullptr);
    auto st = lock::ListLock(
        *lock_path, [&](const model::LockListingRow& row) { table.Add(row); },
        [&] { table.Clear(); });
    if (!st) return CommandResult::Failure(st.error().message());
    return std::move(table).Result();
  }

  auto lf = lock::ReadLock(*lock_path);
  if (!lf) return CommandResult::Failure(lf.error().message());
  if (lf->Resources.empty()) return CommandResult::Ok("无已安装资源", ordered_json::array());
  if (!parsed.Name.empty()) return ShowDetail(*lf, parsed.Name);
  Table table(parsed.Type, opts.Agent, &*lf);
  model::ListLockFile(*lf, [&](const model::LockListingRow& row) { table.Add(row); });
  return std::move(table).Result();
}

}  // namespace hivekit::cli
