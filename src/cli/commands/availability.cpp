/*
 * Renders one workflow::Availability as two pieces of text and one JSON object, each depending on
 * where the resource came from. The text escapes control characters and shortens commits, while
 * the JSON carries the values whole and unescaped. A failure replaces the whole available text,
 * but in the JSON it is added beside the other members.
 */
#include "cli/commands/availability.hpp"

#include "base/printable.hpp"

namespace hivekit::cli {

namespace {

using workflow::Origin;

// A commit of fewer than 7 characters comes back whole.
std::string Short(const std::string& commit) { return commit.substr(0, 7); }

}  // namespace

std::string InstalledText(const workflow::Availability& a) {
  std::string text = EscapeControls(a.Installed);
  if (a.From == Origin::kGit && !a.Commit.empty()) text += " @" + Short(a.Commit);
  return text;
}

std::string AvailableText(const workflow::Availability& a) {
  if (a.Failure) return "无法获取: " + EscapeControls(a.Failure->message());
  switch (a.From) {
    case Origin::kFolder:
      return "不适用（本地目录）";
    case Origin::kGit:
      return a.RemoteCommit.empty() ? std::string("未查询") : Short(a.RemoteCommit);
    case Origin::kRegistry:
      break;
  }
  std::string text = EscapeControls(a.Latest);
  // With Latest 2.0.0 and Target 1.4.0 the text shows 2.0.0 and then the policy with 1.4.0 as its
  // limit; when the two are equal only the policy's name follows.
  if (!a.Policy.empty() && a.Target != a.Latest)
    text += "（组策略 " + EscapeControls(a.Policy) + " 只允许到 " + EscapeControls(a.Target) + "）";
  else if (!a.Policy.empty())
    text += "（组策略 " + EscapeControls(a.Policy) + "）";
  return text;
}

model::ordered_json AvailabilityJSON(const std::string& name, const model::LockEntry& entry,
                                     const workflow::Availability& a) {
  model::ordered_json j{{"name", name},
                        {"type", entry.Type},
                        {"source", entry.Source.Type},
                        {"installed", a.Installed}};
  switch (a.From) {
    case Origin::kRegistry:
      j["latest"] = a.Latest;
      if (!a.Policy.empty()) j["policy"] = a.Policy;
      j["target"] = a.Target;
      break;
    case Origin::kGit:
      // A remote commit that is not known becomes null, not an empty string.
      j["latest"] = a.RemoteCommit.empty() ? model::ordered_json(nullptr)
                                           : model::ordered_json(a.RemoteCommit);
      j["commit"] = a.Commit;
      break;
    case Origin::kFolder:
      j["latest"] = nullptr;
      break;
  }
  j["outdated"] = a.Behind();
  if (a.Failure) j["error"] = a.Failure->message();
  return j;
}

}  // namespace hivekit::cli
