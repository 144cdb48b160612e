// The short listing of a lock file read in one pass over its text. A lock file
// of a thousand resources is most of a megabyte; building every record (and
// every string in it) only to print four fields of each costs far more than
// the scan, so the scan hands over views as each resource ends and gives up,
// leaving the decision to the record reader, wherever the two could disagree.
#include <algorithm>
#include <charconv>
#include <climits>
#include <deque>
#include <set>

#include "base/jsonraw.hpp"
#include "model/model.hpp"

namespace hivekit::model {

namespace {

using jsonraw::Scanner;
using jsonraw::Token;
using jsonraw::TokenKind;

// Every step answers "still plain?": false ends the scan and the record reader
// takes over, so no step needs to word an error.
class ListingScan {
 public:
  ListingScan(std::string_view text, const LockListingVisitor& row) : s_(text), visit_(row) {
    // About 600 bytes of text per resource in a written file.
    names_.reserve(text.size() / 512 + 1);
  }

  bool File() {
    if (!Expect(TokenKind::kBeginObject)) return false;
    bool resources_seen = false;
    while (s_.More()) {
      std::string_view key;
      if (!Key(key)) return false;
      if (key == "version") {
        if (!Version()) return false;
      } else if (key == "resources") {
        // A second "resources" merges into the first in the record reader.
        if (resources_seen || !Resources()) return false;
        resources_seen = true;
      } else if (!s_.Skip()) {
        return false;
      }
    }
    return Expect(TokenKind::kEndObject) && s_.Finish().has_value() && NamesUnique();
  }

 private:
  bool Expect(TokenKind kind) {
    Token t;
    return s_.Next(t) && t.kind == kind;
  }

  // A member name, compared as it stands; escaped names are left to the record
  // reader, which decodes them.
  bool Key(std::string_view& key) {
    Token t;
    if (!s_.Next(t) || t.kind != TokenKind::kString) return false;
    key = t.text.substr(1, t.text.size() - 2);
    return t.plain || key.find('\\') == std::string_view::npos;
  }

  // A string value, decoded only when it holds an escape or a byte that the
  // decoder may rewrite (invalid UTF-8 becomes U+FFFD).
  bool Text(std::string_view& out) {
    Token t;
    if (!s_.Next(t) || t.kind != TokenKind::kString) return false;
    if (t.plain) {
      out = t.text.substr(1, t.text.size() - 2);
      return true;
    }
    auto decoded = jsonraw::Unquote(t.text);
    if (!decoded) return false;
    out = decoded_.emplace_back(std::move(*decoded));  // a deque never moves what it holds
    return true;
  }

  // A member that is not shown still has to be of the type the record reader
  // wants, or the file is one that reader rejects.
  bool IsString() { return Expect(TokenKind::kString); }

  bool Bool(bool& out) {
    Token t;
    if (!s_.Next(t) || (t.kind != TokenKind::kTrue && t.kind != TokenKind::kFalse)) return false;
    out = t.kind == TokenKind::kTrue;
    return true;
  }

  bool Strings() {
    if (!Expect(TokenKind::kBeginArray)) return false;
    while (s_.More())
      if (!IsString()) return false;
    return Expect(TokenKind::kEndArray);
  }

  bool Version() {
    Token t;
    if (!s_.Next(t) || t.kind != TokenKind::kNumber) return false;
    long long v = 0;
    auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
    return r.ec == std::errc() && r.ptr == t.text.data() + t.text.size() && v >= INT_MIN &&
           v <= INT_MAX;
  }

  bool Source() {
    if (!Expect(TokenKind::kBeginObject)) return false;
    while (s_.More()) {
      std::string_view key;
      if (!Key(key)) return false;
      bool ok = key == "type" || key == "repo" || key == "url" || key == "path" || key == "ref" ||
                        key == "plugin" || key == "commit"
                    ? IsString()
                    : s_.Skip();
      if (!ok) return false;
    }
    return Expect(TokenKind::kEndObject);
  }

  bool Installation() {
    if (!Expect(TokenKind::kBeginObject)) return false;
    std::string_view agent;  // an installation without one names no agent
    bool agent_seen = false;
    bool disabled = false;
    while (s_.More()) {
      std::string_view key;
      if (!Key(key)) return false;
      bool ok;
      if (key == "agent") {
        // The record keeps the last of repeated members; one is the plain form.
        ok = !agent_seen && Text(agent);
        agent_seen = true;
      } else if (key == "mode" || key == "scope" || key == "requestedScope" || key == "pluginId" ||
                 key == "marketplace") {
        ok = IsString();
      } else if (key == "disabled") {
        ok = Bool(disabled);
      } else if (key == "disabledSubSkills") {
        ok = Strings();
      } else {
        ok = s_.Skip();
      }
      if (!ok) return false;
    }
    agents_.push_back(agent);
    if (disabled) disabled_agents_.push_back(agent);
    return Expect(TokenKind::kEndObject);
  }

  bool Installations() {
    if (!Expect(TokenKind::kBeginArray)) return false;
    // A repeated "installations" replaces the earlier list, as in the record.
    agents_.clear();
    disabled_agents_.clear();
    while (s_.More())
      if (!Installation()) return false;
    return Expect(TokenKind::kEndArray);
  }

  bool Entry(LockListingRow& row) {
    if (!Expect(TokenKind::kBeginObject)) return false;
    agents_.clear();
    disabled_agents_.clear();
    while (s_.More()) {
      std::string_view key;
      if (!Key(key)) return false;
      bool ok;
      if (key == "type") {
        ok = Text(row.Type);
      } else if (key == "version") {
        ok = Text(row.Version);
      } else if (key == "disabled") {
        ok = Bool(row.Disabled);
      } else if (key == "installations") {
        ok = Installations();
      } else if (key == "source") {
        ok = Source();
      } else if (key == "integrity" || key == "installedAt" || key == "updatedAt") {
        ok = IsString();
      } else if (key == "mcpServerNames" || key == "subSkills") {
        ok = Strings();
      } else {
        ok = s_.Skip();
      }
      if (!ok) return false;
    }
    row.Agents = agents_;
    row.DisabledAgents = disabled_agents_;
    return Expect(TokenKind::kEndObject);
  }

  bool Resources() {
    if (!Expect(TokenKind::kBeginObject)) return false;
    while (s_.More()) {
      LockListingRow row;
      if (!Text(row.Name)) return false;
      if (!Entry(row)) return false;
      names_.push_back(row.Name);
      visit_(row);
    }
    return Expect(TokenKind::kEndObject);
  }

  // A repeated name folds two members into one record: the record reader's job.
  bool NamesUnique() {
    // A written file lists its names in ascending order: no sorting needed.
    if (std::adjacent_find(names_.begin(), names_.end(), std::greater_equal<>()) == names_.end())
      return true;
    std::sort(names_.begin(), names_.end());
    return std::adjacent_find(names_.begin(), names_.end()) == names_.end();
  }

  Scanner s_;
  const LockListingVisitor& visit_;
  std::vector<std::string_view> names_;
  std::vector<std::string_view> agents_;           // of the entry being read
  std::vector<std::string_view> disabled_agents_;  // of its disabled installations
  std::deque<std::string> decoded_;
};

}  // namespace

bool ScanLockListing(std::string_view text, const LockListingVisitor& row) {
  return ListingScan(text, row).File();
}

void ListLockFile(const LockFile& lf, const LockListingVisitor& row) {
  std::vector<std::string_view> agents;
  std::vector<std::string_view> disabled;
  auto give = [&](const std::string& name, const LockEntry& entry) {
    agents.clear();
    disabled.clear();
    for (const AgentInstallation& inst : entry.Installations) {
      agents.push_back(inst.Agent);
      if (inst.Disabled) disabled.push_back(inst.Agent);
    }
    row(LockListingRow{name, entry.Type, entry.Version, entry.Disabled, agents, disabled});
  };
  std::set<std::string_view> seen;
  for (const std::string& name : lf.Order) {
    auto found = lf.Resources.find(name);
    // A hand-edited file may repeat a name; the map holds it once.
    if (found != lf.Resources.end() && seen.insert(found->first).second)
      give(found->first, found->second);
  }
  for (const auto& [name, entry] : lf.Resources)
    if (!seen.contains(name)) give(name, entry);
}

}  // namespace hivekit::model
