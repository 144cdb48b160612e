/*
 * Converts plugin, marketplace, lock file and MCP server records between JSON text and C++
 * structs. On the way in, a parse function runs a scanner over the text, and the reader of the
 * record picks a typed read by member name, descending into nested records and skipping names it
 * doesn't know. All nested reads advance the same scanner, so a member callback has to consume
 * exactly the value of its key before it returns. On the way out, the record's writer fixes which
 * members appear and in what order; the marshal functions return that text. Conversions from a
 * parsed JSON value go back through text, so they obey the same reading rules.
 */
#include "model/model.hpp"

#include <algorithm>
#include <climits>
#include <set>

#include "base/decode.hpp"
#include "base/json.hpp"
#include "base/jsonraw.hpp"
#include "base/strings.hpp"

namespace hivekit::model {
namespace {

using decode::DomOf;
using decode::Field;
using decode::KindName;
using decode::Mismatch;
using decode::ParseWhole;
using decode::ReadArray;
using decode::ReadBool;
using decode::ReadInt;
using decode::ReadInt64;
using decode::ReadMap;
using decode::ReadObject;
using decode::ReadObjectFrom;
using decode::ReadOptBool;
using decode::ReadString;
using decode::ReadStringMap;
using decode::ReadStrings;
using jsonraw::Scanner;
using jsonraw::Token;
using jsonraw::TokenKind;
using jsonraw::Writer;

// ---------------------------------------------------------------- reading

Status ReadAuthorFrom(Scanner& s, const Token& first, Field f, model::Author& a) {
  // Continues from `first`, a token the caller has already taken from the scanner. That lets a
  // caller look at the token, for instance to treat null on its own, before it decides to read an
  // author.
  return ReadObjectFrom(s, first, f, [&](std::string_view key) -> Status {
    constexpr std::string_view r = "the author";
    if (key == "name") return ReadString(s, {r, "name"}, a.Name);
    if (key == "email") return ReadString(s, {r, "email"}, a.Email);
    if (key == "url") return ReadString(s, {r, "url"}, a.URL);
    return s.SkipValue();
  });
}

// For members where null needs no handling of its own: takes the first token itself and hands it
// on.
Status ReadAuthor(Scanner& s, Field f, model::Author& a) {
  HK_TRY_ASSIGN(Token t, s.Next());
  return ReadAuthorFrom(s, t, f, a);
}

// The two flags are read as optionals, so a member that is missing stays distinct from one that
// says false; WriteUserConfigEntry relies on that difference.
Status ReadUserConfigEntry(Scanner& s, Field f, UserConfigEntry& u) {
  return ReadObject(s, f, [&](std::string_view key) -> Status {
    constexpr std::string_view r = "a userConfig entry";
    if (key == "description") return ReadString(s, {r, "description"}, u.Description);
    if (key == "sensitive") return ReadOptBool(s, {r, "sensitive"}, u.Sensitive);
    if (key == "required") return ReadOptBool(s, {r, "required"}, u.Required);
    if (key == "default") return ReadString(s, {r, "default"}, u.Default);
    return s.SkipValue();
  });
}

// Keeps the value as JSON text instead of decoding it, since the member may be a string, a list or
// an object. FromRaw picks the kind and copies the text, so the field doesn't depend on the
// scanner's input afterwards.
Status ReadFlex(Scanner& s, FlexField& out) {
  HK_TRY_ASSIGN(std::string_view raw, s.RawValue());
  HK_TRY_ASSIGN(out, FlexField::FromRaw(raw));
  return {};
}

Status ReadPluginJson(Scanner& s, PluginJson& p) {
  constexpr std::string_view r = "plugin.json";
  return ReadObject(s, {}, [&](std::string_view key) -> Status {
    if (key == "name") return ReadString(s, {r, "name"}, p.Name);
    if (key == "version") return ReadString(s, {r, "version"}, p.Version);
    if (key == "description") return ReadString(s, {r, "description"}, p.Description);
    if (key == "author") return ReadAuthor(s, {r, "author"}, p.Author);
    if (key == "tags") return ReadStrings(s, {r, "tags"}, p.Tags);
    if (key == "keywords") return ReadStrings(s, {r, "keywords"}, p.Keywords);
    if (key == "skills") return ReadFlex(s, p.Skills);
    if (key == "commands") return ReadFlex(s, p.Commands);
    if (key == "agents") return ReadFlex(s, p.Agents);
    if (key == "hooks") return ReadFlex(s, p.Hooks);
    if (key == "mcpServers") return ReadFlex(s, p.McpServers);
    if (key == "category") return ReadString(s, {r, "category"}, p.Category);
    if (key == "userConfig") {
      bool was_null = false;
      // Each entry is built from scratch and then assigned, so a repeated name replaces the
      // earlier entry whole: {"k":{"description":"x"},"k":{"required":true}} leaves k with only
      // `required` set. The map isn't cleared first, so a second "userConfig" member adds to the
      // first.
      HK_TRY(ReadMap(s, {r, "userConfig"}, was_null, [&](std::string name) -> Status {
        UserConfigEntry e;
        HK_TRY(ReadUserConfigEntry(s, {r, "userConfig"}, e));
        p.UserConfig.insert_or_assign(std::move(name), std::move(e));
        return {};
      }));
      // A null after an earlier "userConfig" member drops the entries which that one added.
      if (was_null) p.UserConfig.clear();
      return {};
    }
    return s.SkipValue();
  });
}

// Reads the object form only and leaves IsObject alone; SourceRefFromRaw sets it once the whole
// text has been accepted.
Status ReadSourceRefObject(Scanner& s, SourceRef& v) {
  constexpr std::string_view r = "a source";
  return ReadObject(s, {}, [&](std::string_view key) -> Status {
    if (key == "source") return ReadString(s, {r, "source"}, v.Source);
    if (key == "repo") return ReadString(s, {r, "repo"}, v.Repo);
    if (key == "url") return ReadString(s, {r, "url"}, v.URL);
    if (key == "ref") return ReadString(s, {r, "ref"}, v.Ref);
    if (key == "path") return ReadString(s, {r, "path"}, v.Path);
    if (key == "package") return ReadString(s, {r, "package"}, v.Package);
    return s.SkipValue();
  });
}

// The reading rule of a source reference, on the value's own text.
Result<SourceRef> SourceRefFromRaw(std::string_view raw) {
  // A source is either a string or an object, and the first character after trimming decides:
  // "a/b" in quotes fills Str and leaves IsObject as it was, while {"repo":"a/b"} fills Repo and
  // sets IsObject. Text that starts with anything but a quote goes to the object reader.
  raw = TrimSpace(raw);
  SourceRef v;
  if (!raw.empty() && raw.front() == '"') {
    HK_TRY_ASSIGN(v.Str, jsonraw::Unquote(raw));
    return v;
  }
  Scanner s(raw);
  Status st = ReadSourceRefObject(s, v);
  // Finish runs only after a good read, so an error from the object itself isn't overwritten. Both
  // errors then get the same prefix below.
  if (st) st = s.Finish();
  if (!st) return Wrap("invalid source ref", st.error());
  v.IsObject = true;
  return v;
}

// Takes the raw text of the value so that a source inside a marketplace entry and one parsed alone
// by ParseSourceRef follow one rule.
Status ReadSourceRef(Scanner& s, SourceRef& out) {
  HK_TRY_ASSIGN(std::string_view raw, s.RawValue());
  HK_TRY_ASSIGN(out, SourceRefFromRaw(raw));
  return {};
}

Status ReadMarketplaceEntry(Scanner& s, MarketplaceEntry& m) {
  constexpr std::string_view r = "a marketplace entry";
  return ReadObject(s, {}, [&](std::string_view key) -> Status {
    if (key == "name") return ReadString(s, {r, "name"}, m.Name);
    if (key == "description") return ReadString(s, {r, "description"}, m.Description);
    if (key == "source") return ReadSourceRef(s, m.Source);
    if (key == "type") return ReadString(s, {r, "type"}, m.Type);
    if (key == "version") return ReadString(s, {r, "version"}, m.Version);
    if (key == "author") {
      // The token is read here because null has to reset the optional author. It is then already
      // consumed, so the read goes on with ReadAuthorFrom and not ReadAuthor, which would take the
      // next token.
      HK_TRY_ASSIGN(Token t, s.Next());
      if (t.kind == TokenKind::kNull) {
        m.Author.reset();
        return {};
      }
      // Starts from the author read so far, so a repeated member merges: {"name":"A"} followed by
      // {"email":"e"} gives an author with both. The copy is stored only after the read succeeds.
      model::Author a = m.Author.value_or(model::Author{});
      HK_TRY(ReadAuthorFrom(s, t, {r, "author"}, a));
      m.Author = std::move(a);
      return {};
    }
    if (key == "category") return ReadString(s, {r, "category"}, m.Category);
    if (key == "keywords") return ReadStrings(s, {r, "keywords"}, m.Keywords);
    if (key == "downloadCount") return ReadInt64(s, {r, "downloadCount"}, m.DownloadCount);
    if (key == "updatedAt") return ReadInt64(s, {r, "updatedAt"}, m.UpdatedAt);
    if (key == "canEdit") return ReadBool(s, {r, "canEdit"}, m.CanEdit);
    return s.SkipValue();
  });
}

// ListingScan::Source in listing.cpp checks the same member names for string values. A member
// added here with a type of its own has to be added there too, or the quick listing accepts files
// that this reader rejects.
Status ReadLockSource(Scanner& s, Field f, LockSource& v) {
  constexpr std::string_view r = "a source";
  return ReadObject(s, f, [&](std::string_view key) -> Status {
    if (key == "type") return ReadString(s, {r, "type"}, v.Type);
    if (key == "repo") return ReadString(s, {r, "repo"}, v.Repo);
    if (key == "url") return ReadString(s, {r, "url"}, v.URL);
    if (key == "path") return ReadString(s, {r, "path"}, v.Path);
    if (key == "ref") return ReadString(s, {r, "ref"}, v.Ref);
    if (key == "plugin") return ReadString(s, {r, "plugin"}, v.Plugin);
    if (key == "commit") return ReadString(s, {r, "commit"}, v.Commit);
    return s.SkipValue();
  });
}

// ListingScan::Installation mirrors these names and types, so the two have to change together.
Status ReadInstallation(Scanner& s, Field f, AgentInstallation& v) {
  constexpr std::string_view r = "an installation";
  return ReadObject(s, f, [&](std::string_view key) -> Status {
    if (key == "agent") return ReadString(s, {r, "agent"}, v.Agent);
    if (key == "mode") return ReadString(s, {r, "mode"}, v.Mode);
    if (key == "scope") return ReadString(s, {r, "scope"}, v.Scope);
    if (key == "requestedScope") return ReadString(s, {r, "requestedScope"}, v.RequestedScope);
    if (key == "disabled") return ReadBool(s, {r, "disabled"}, v.Disabled);
    if (key == "pluginId") return ReadString(s, {r, "pluginId"}, v.PluginID);
    if (key == "marketplace") return ReadString(s, {r, "marketplace"}, v.Marketplace);
    if (key == "disabledSubSkills")
      return ReadStrings(s, {r, "disabledSubSkills"}, v.DisabledSubSkills);
    return s.SkipValue();
  });
}

// ListingScan::Entry repeats this list of members and their types; keep both in step, or the
// listing and the full record can disagree about the same file.
Status ReadLockEntry(Scanner& s, Field f, LockEntry& e) {
  constexpr std::string_view r = "a resource";
  return ReadObject(s, f, [&](std::string_view key) -> Status {
    if (key == "type") return ReadString(s, {r, "type"}, e.Type);
    if (key == "version") return ReadString(s, {r, "version"}, e.Version);
    if (key == "source") return ReadLockSource(s, {r, "source"}, e.Source);
    if (key == "integrity") return ReadString(s, {r, "integrity"}, e.Integrity);
    if (key == "installations") {
      Field fi{r, "installations"};
      bool was_null = false;
      // Filled apart from the entry and moved in at the end, so a repeated "installations"
      // replaces the earlier list instead of extending it. A null needs no branch: the list is
      // still empty and overwrites what was there. The quick listing clears its agents for the
      // same reason.
      std::vector<AgentInstallation> list;
      HK_TRY(ReadArray(s, fi, was_null, [&]() -> Status {
        // The element is added first and read in place. The reference from back() holds during the
        // read because nothing else is appended to `list` until it returns.
        list.emplace_back();
        return ReadInstallation(s, fi, list.back());
      }));
      e.Installations = std::move(list);
      return {};
    }
    if (key == "installedAt") return ReadString(s, {r, "installedAt"}, e.InstalledAt);
    if (key == "updatedAt") return ReadString(s, {r, "updatedAt"}, e.UpdatedAt);
    if (key == "mcpServerNames") return ReadStrings(s, {r, "mcpServerNames"}, e.McpServerNames);
    if (key == "subSkills") return ReadStrings(s, {r, "subSkills"}, e.SubSkills);
    if (key == "disabled") return ReadBool(s, {r, "disabled"}, e.Disabled);
    return s.SkipValue();
  });
}

Status ReadLockFile(Scanner& s, LockFile& lf) {
  constexpr std::string_view r;  // the top level
  // A file without a "version" member thus ends up with version 0, whatever the record held
  // before.
  lf.Version = 0;
  bool order_taken = false;
  return ReadObject(s, {}, [&](std::string_view key) -> Status {
    if (key == "version") {
      // ReadInt works on 64 bits; the INT_MIN and INT_MAX bounds passed to it are what make the
      // narrowing cast below lossless.
      std::int64_t v = lf.Version;
      HK_TRY(ReadInt(s, {r, "version"}, v, INT_MIN, INT_MAX));
      lf.Version = static_cast<int>(v);
      return {};
    }
    if (key != "resources") return s.SkipValue();
    // The file order of the first "resources" member is kept as Order, the
    // names that the listing shows; later duplicates only add entries.
    bool take_order = !order_taken;
    // Set before the map is read, so only the first "resources" member can supply the order. With
    // first {"b":…,"a":…} and then {"c":…}, Order is b, a while Resources holds all three;
    // ListLockFile then gives b, a and c, taking c from the map.
    order_taken = true;
    bool was_null = false;
    HK_TRY(ReadMap(s, {r, "resources"}, was_null, [&](std::string name) -> Status {
      LockEntry e;
      HK_TRY(ReadLockEntry(s, {r, "resources"}, e));
      // Has to come before the next line, which moves `name` away. A name repeated within the
      // first member is pushed twice, and ListLockFile skips the second.
      if (take_order) lf.Order.push_back(name);
      lf.Resources.insert_or_assign(std::move(name), std::move(e));
      return {};
    }));
    // Order keeps its names here, so it may list resources that are no longer in the map. Code
    // that walks Order has to look each name up and accept a miss, as ListLockFile does.
    if (was_null) lf.Resources.clear();
    return {};
  });
}

Status ReadMcpServerConfig(Scanner& s, Field f, McpServerConfig& c) {
  constexpr std::string_view r = "an MCP server";
  return ReadObject(s, f, [&](std::string_view key) -> Status {
    if (key == "type") return ReadString(s, {r, "type"}, c.Type);
    if (key == "command") return ReadString(s, {r, "command"}, c.Command);
    if (key == "args") return ReadStrings(s, {r, "args"}, c.Args);
    if (key == "env") return ReadStringMap(s, {r, "env"}, c.Env);
    if (key == "url") return ReadString(s, {r, "url"}, c.URL);
    if (key == "headers") return ReadStringMap(s, {r, "headers"}, c.Headers);
    if (key == "oauth") {
      // The first token is taken by hand to tell three cases apart: null empties the settings, an
      // object is read as a free-form value, and anything else is a type error.
      HK_TRY_ASSIGN(Token t, s.Next());
      if (t.kind == TokenKind::kNull) {
        c.OAuth.clear();
        return {};
      }
      // This check has to precede the loop over items(), which would also walk an array, using its
      // indexes as the keys.
      if (t.kind != TokenKind::kBeginObject)
        return Mismatch(KindName(t.kind), {r, "oauth"}, "an object");
      HK_TRY_ASSIGN(nlohmann::json v, decode::ReadDomFrom<nlohmann::json>(s, t));
      // Members are merged one by one, so a second "oauth" object adds its keys to the first and
      // replaces those they share. `v` is a local value, which is why its items can be moved out.
      for (auto& [k, item] : v.items()) c.OAuth.insert_or_assign(k, std::move(item));
      return {};
    }
    return s.SkipValue();
  });
}

// ---------------------------------------------------------------- writing
//
// One writer per record; ToJSON reads the writer's text back into a value, so
// the key orders and omit rules live in one place.

void WriteStrings(Writer& w, const std::vector<std::string>& list) {
  // An empty list comes out as [], so callers that want no member at all use the variant below.
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

// The test has to come before Key, or a key would be left without a value. Reading an empty list
// and writing it back therefore drops the member.
void WriteStringsOmitEmpty(Writer& w, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.Key(key);
  WriteStrings(w, list);
}

// An empty string and a missing member are the same thing to the records written with this; use
// Key and String directly for a member that has to appear even when empty.
void WriteStringOmitEmpty(Writer& w, std::string_view key, const std::string& s) {
  if (s.empty()) return;
  w.Key(key);
  w.String(s);
}

// std::map iterates in ascending key order, so the output doesn't depend on the order in which the
// entries were read.
void WriteStringMap(Writer& w, const std::map<std::string, std::string>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
}

// Objects, arrays and strings go through the Writer recursively, so free-form values are laid out
// by the same code as the typed records around them. Only numbers, booleans and null reach the
// default branch.
void WriteDom(Writer& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      w.BeginObject();
      for (const auto& [k, item] : v.items()) {
        w.Key(k);
        WriteDom(w, item);
      }
      w.EndObject();
      return;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& item : v) WriteDom(w, item);
      w.EndArray();
      return;
    case nlohmann::json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      return;
    default: {
      // Numbers and literals in the program's one number form; a value that
      // cannot be written (NaN) becomes null rather than broken JSON.
      auto text = EncodeJSON(v, JsonStyle::kCompact);
      if (text) {
        w.Raw(*text);
      } else {
        w.Null();
      }
    }
  }
}

// The name is written even when empty, so a plugin with no author gives {"name":""} and not a
// missing member.
void WriteAuthor(Writer& w, const model::Author& a) {
  w.BeginObject();
  w.Key("name");
  w.String(a.Name);
  WriteStringOmitEmpty(w, "email", a.Email);
  WriteStringOmitEmpty(w, "url", a.URL);
  w.EndObject();
}

// A flag is written whenever it is set, false included; only an unset one is left out. Testing the
// flag's value instead of its presence would lose an explicit false.
void WriteUserConfigEntry(Writer& w, const UserConfigEntry& u) {
  w.BeginObject();
  WriteStringOmitEmpty(w, "description", u.Description);
  if (u.Sensitive) {
    w.Key("sensitive");
    w.Bool(*u.Sensitive);
  }
  if (u.Required) {
    w.Key("required");
    w.Bool(*u.Required);
  }
  WriteStringOmitEmpty(w, "default", u.Default);
  w.EndObject();
}

void WritePluginJson(Writer& w, const PluginJson& p) {
  w.BeginObject();
  w.Key("name");
  w.String(p.Name);
  w.Key("version");
  w.String(p.Version);
  w.Key("description");
  w.String(p.Description);
  w.Key("author");
  WriteAuthor(w, p.Author);
  WriteStringsOmitEmpty(w, "tags", p.Tags);
  WriteStringsOmitEmpty(w, "keywords", p.Keywords);
  // The five flexible fields are written unconditionally. An absent one gives null, which FromRaw
  // reads back as absent, so the round trip keeps its state.
  const std::pair<std::string_view, const FlexField*> flex[] = {{"skills", &p.Skills},
                                                                {"commands", &p.Commands},
                                                                {"agents", &p.Agents},
                                                                {"hooks", &p.Hooks},
                                                                {"mcpServers", &p.McpServers}};
  for (const auto& [key, field] : flex) {
    w.Key(key);
    // Raw puts the text in as it stands, so it has to be valid JSON already. FlexField sees to
    // that: FromRaw validates its input, and the other two factories generate theirs.
    w.Raw(field->MarshalText());
  }
  if (!p.UserConfig.empty()) {
    w.Key("userConfig");
    w.BeginObject();
    for (const auto& [name, entry] : p.UserConfig) {
      w.Key(name);
      WriteUserConfigEntry(w, entry);
    }
    w.EndObject();
  }
  WriteStringOmitEmpty(w, "category", p.Category);
  w.EndObject();
}

// IsObject alone selects the form. Code that fills Repo or URL by hand has to set it as well, or
// only Str is written and those fields are lost.
void WriteSourceRef(Writer& w, const SourceRef& v) {
  if (!v.IsObject) {
    w.String(v.Str);
    return;
  }
  w.BeginObject();
  w.Key("source");
  w.String(v.Source);
  WriteStringOmitEmpty(w, "repo", v.Repo);
  WriteStringOmitEmpty(w, "url", v.URL);
  WriteStringOmitEmpty(w, "ref", v.Ref);
  WriteStringOmitEmpty(w, "path", v.Path);
  WriteStringOmitEmpty(w, "package", v.Package);
  w.EndObject();
}

void WriteMarketplaceEntry(Writer& w, const MarketplaceEntry& m) {
  w.BeginObject();
  w.Key("name");
  w.String(m.Name);
  w.Key("description");
  w.String(m.Description);
  w.Key("source");
  WriteSourceRef(w, m.Source);
  WriteStringOmitEmpty(w, "type", m.Type);
  WriteStringOmitEmpty(w, "version", m.Version);
  // Unlike in plugin.json, the author is optional here, and a missing one leaves no member behind.
  if (m.Author) {
    w.Key("author");
    WriteAuthor(w, *m.Author);
  }
  WriteStringOmitEmpty(w, "category", m.Category);
  WriteStringsOmitEmpty(w, "keywords", m.Keywords);
  // Zero stands for "not given" in both numbers, so an explicit 0 that was read isn't written
  // back.
  if (m.DownloadCount != 0) {
    w.Key("downloadCount");
    w.Int(m.DownloadCount);
  }
  if (m.UpdatedAt != 0) {
    w.Key("updatedAt");
    w.Int(m.UpdatedAt);
  }
  if (m.CanEdit) {
    w.Key("canEdit");
    w.Bool(true);
  }
  w.EndObject();
}

void WriteLockSource(Writer& w, const LockSource& v) {
  w.BeginObject();
  w.Key("type");
  w.String(v.Type);
  WriteStringOmitEmpty(w, "repo", v.Repo);
  WriteStringOmitEmpty(w, "url", v.URL);
  WriteStringOmitEmpty(w, "path", v.Path);
  WriteStringOmitEmpty(w, "ref", v.Ref);
  WriteStringOmitEmpty(w, "plugin", v.Plugin);
  WriteStringOmitEmpty(w, "commit", v.Commit);
  w.EndObject();
}

// Agent, mode and scope appear even when empty; the rest only when they carry something.
// `disabled` is written only as true, and a missing member leaves the flag alone on reading.
void WriteInstallation(Writer& w, const AgentInstallation& v) {
  w.BeginObject();
  w.Key("agent");
  w.String(v.Agent);
  w.Key("mode");
  w.String(v.Mode);
  w.Key("scope");
  w.String(v.Scope);
  WriteStringOmitEmpty(w, "requestedScope", v.RequestedScope);
  if (v.Disabled) {
    w.Key("disabled");
    w.Bool(true);
  }
  WriteStringOmitEmpty(w, "pluginId", v.PluginID);
  WriteStringOmitEmpty(w, "marketplace", v.Marketplace);
  WriteStringsOmitEmpty(w, "disabledSubSkills", v.DisabledSubSkills);
  w.EndObject();
}

// The members up to `updatedAt` are written whatever they hold, with an empty installation list as
// []. Those after it are left out when empty or false.
void WriteLockEntry(Writer& w, const LockEntry& e) {
  w.BeginObject();
  w.Key("type");
  w.String(e.Type);
  w.Key("version");
  w.String(e.Version);
  w.Key("source");
  WriteLockSource(w, e.Source);
  w.Key("integrity");
  w.String(e.Integrity);
  w.Key("installations");
  w.BeginArray();
  for (const auto& inst : e.Installations) WriteInstallation(w, inst);
  w.EndArray();
  w.Key("installedAt");
  w.String(e.InstalledAt);
  w.Key("updatedAt");
  w.String(e.UpdatedAt);
  WriteStringsOmitEmpty(w, "mcpServerNames", e.McpServerNames);
  WriteStringsOmitEmpty(w, "subSkills", e.SubSkills);
  if (e.Disabled) {
    w.Key("disabled");
    w.Bool(true);
  }
  w.EndObject();
}

// Walks the map and not Order, so names come out in ascending order and the order of the file that
// was read isn't kept. ListingScan::NamesUnique counts on this: with ascending names it finds no
// duplicate in one pass and needs no sort.
void WriteLockFile(Writer& w, const LockFile& lf) {
  w.BeginObject();
  w.Key("version");
  w.Int(lf.Version);
  w.Key("resources");
  w.BeginObject();
  for (const auto& [name, entry] : lf.Resources) {
    w.Key(name);
    WriteLockEntry(w, entry);
  }
  w.EndObject();
  w.EndObject();
}

// No member is mandatory here, so a default-constructed server is written as {}.
void WriteMcpServerConfig(Writer& w, const McpServerConfig& c) {
  w.BeginObject();
  WriteStringOmitEmpty(w, "type", c.Type);
  WriteStringOmitEmpty(w, "command", c.Command);
  WriteStringsOmitEmpty(w, "args", c.Args);
  if (!c.Env.empty()) {
    w.Key("env");
    WriteStringMap(w, c.Env);
  }
  WriteStringOmitEmpty(w, "url", c.URL);
  if (!c.Headers.empty()) {
    w.Key("headers");
    WriteStringMap(w, c.Headers);
  }
  if (!c.OAuth.empty()) {
    w.Key("oauth");
    w.BeginObject();
    for (const auto& [k, v] : c.OAuth) {
      w.Key(k);
      WriteDom(w, v);
    }
    w.EndObject();
  }
  w.EndObject();
}

// `write` takes the writer first and the value second, the reverse of this function's own order.
// The result is an ordered_json so that the member order chosen by the writer survives.
template <class T, class F>
ordered_json ViaText(const T& v, F&& write) {
  Writer w(JsonStyle::kCompact);
  write(w, v);
  return DomOf<ordered_json>(w.out());
}

// The text of an already parsed value, for the XFromJSON readers.
std::string TextOf(const ordered_json& v) {
  // The replace handler turns invalid UTF-8 into U+FFFD; with nlohmann's default handler, dump
  // would throw on such a string.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// ---------------------------------------------------------------- public

std::string ResourceTypeLabel(std::string_view type) {
  // A type without a label of its own is shown under its raw name.
  if (type == kResourceTypeSkill) return "Skills";
  if (type == kResourceTypePlugin) return "Claude Plugins";
  if (type == kResourceTypeMcp) return "MCP Servers";
  return std::string(type);
}

// Empty text and null both give an absent field. Otherwise the first character sets the kind, so
// ["a"] is a list; a number, true or false is refused, as none of them can name paths or hold a
// definition.
Result<FlexField> FlexField::FromRaw(std::string_view raw) {
  raw = TrimSpace(raw);
  FlexField f;
  if (raw.empty() || raw == "null") return f;
  switch (raw.front()) {
    case '"':
      f.kind_ = Kind::kString;
      break;
    case '[':
      f.kind_ = Kind::kList;
      break;
    case '{':
      f.kind_ = Kind::kObject;
      break;
    default:
      return Fail("unexpected FlexField json: " + std::string(raw));
  }
  // Text that reached us inside a parsed document is valid already; text
  // handed in on its own must be checked before it is kept and written out.
  HK_TRY(jsonraw::Validate(raw));
  // Stores the trimmed text, with spacing and escapes inside it unchanged, so MarshalText later
  // gives back the same characters.
  f.raw_.assign(raw);
  return f;
}

// Takes a plain string, not JSON: the quoting happens here, so text that is already quoted would
// end up quoted twice.
FlexField FlexField::FromString(std::string_view path) {
  FlexField f;
  jsonraw::AppendQuoted(f.raw_, path);
  f.kind_ = Kind::kString;
  return f;
}

FlexField FlexField::FromStrings(const std::vector<std::string>& items) {
  Writer w(JsonStyle::kCompact);
  WriteStrings(w, items);
  FlexField f;
  f.raw_ = w.Take();
  f.kind_ = Kind::kList;
  return f;
}

// Apart from the literal "null", the view points into raw_, so it lasts only as long as this field
// exists unchanged. Calling it on a temporary and keeping the result leaves a dangling view.
std::string_view FlexField::MarshalText() const {
  if (kind_ == Kind::kAbsent || raw_.empty()) return "null";
  return raw_;
}

// Gives both path forms as one list: "./a" becomes a list of one, ["./a","./b"] a list of two.
// Absent fields and objects give an empty list. So does a failed read, which drops the items read
// before the failure, and the caller can't tell these cases apart.
std::vector<std::string> FlexField::Strings() const {
  Scanner s(raw_);
  if (kind_ == Kind::kString) {
    std::string v;
    if (!ReadString(s, {}, v)) return {};
    return {std::move(v)};
  }
  if (kind_ != Kind::kList) return {};
  std::vector<std::string> list;
  if (!ReadStrings(s, {}, list)) return {};
  return list;
}

// An empty result means there is no path, or that the first one is itself empty.
std::string FlexField::FirstPath() const {
  auto list = Strings();
  return list.empty() ? std::string() : std::move(list.front());
}

// Keeps the first occurrence of each tag in input order, compared after trimming and with case
// significant: {" a ","b"} and {"b","","c"} give a, b, c.
std::vector<std::string> MergeTags(const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& list : lists) {
    for (const auto& item : list) {
      // `t` is a view into `lists`, which outlives the loop. The std::less<> comparator of `seen`
      // lets it be looked up without building a string, and copies are made only for tags that are
      // kept.
      std::string_view t = TrimSpace(item);
      if (t.empty() || seen.contains(t)) continue;
      seen.emplace(t);
      out.emplace_back(t);
    }
  }
  return out;
}

// --- ToJSON ---

ordered_json ToJSON(const model::Author& v) { return ViaText(v, WriteAuthor); }
ordered_json ToJSON(const UserConfigEntry& v) { return ViaText(v, WriteUserConfigEntry); }
// The field already holds its JSON text, so it is parsed directly without a writer; an absent
// field becomes a JSON null.
ordered_json ToJSON(const FlexField& v) { return DomOf<ordered_json>(v.MarshalText()); }
ordered_json ToJSON(const PluginJson& v) { return ViaText(v, WritePluginJson); }
ordered_json ToJSON(const SourceRef& v) { return ViaText(v, WriteSourceRef); }
ordered_json ToJSON(const MarketplaceEntry& v) { return ViaText(v, WriteMarketplaceEntry); }
ordered_json ToJSON(const LockSource& v) { return ViaText(v, WriteLockSource); }
ordered_json ToJSON(const AgentInstallation& v) { return ViaText(v, WriteInstallation); }
ordered_json ToJSON(const LockEntry& v) { return ViaText(v, WriteLockEntry); }
ordered_json ToJSON(const LockFile& v) { return ViaText(v, WriteLockFile); }
ordered_json ToJSON(const McpServerConfig& v) { return ViaText(v, WriteMcpServerConfig); }

// Ends without a line break, unlike MarshalLockFile; a caller that wants one adds it.
std::string MarshalPluginJson(const PluginJson& v, JsonStyle style) {
  Writer w(style);
  WritePluginJson(w, v);
  return w.Take();
}

std::string MarshalLockFile(const LockFile& v) {
  Writer w(JsonStyle::kIndented);
  // A resource takes some 500-900 bytes; one generous allocation up front
  // saves the copies of repeated growth on large files (pages never written
  // are never touched).
  w.out().reserve(64 + v.Resources.size() * 1024);
  WriteLockFile(w, v);
  // Appended to the writer's own buffer, so it has to come after the last member is written and
  // before Take hands the text over.
  w.out() += '\n';
  return w.Take();
}

// --- readers ---

Result<PluginJson> ParsePluginJson(std::string_view text) {
  return ParseWhole<PluginJson>(text, ReadPluginJson);
}

// Validating first matters for blank text, which FromRaw by itself would accept as an absent field
// before reaching its own check.
Result<FlexField> ParseFlexField(std::string_view text) {
  HK_TRY(jsonraw::Validate(text));
  return FlexField::FromRaw(text);
}

// SourceRefFromRaw does no validation pass of its own, so text that arrives alone gets one here
// first.
Result<SourceRef> ParseSourceRef(std::string_view text) {
  HK_TRY(jsonraw::Validate(text));
  return SourceRefFromRaw(text);
}

Result<MarketplaceEntry> ParseMarketplaceEntry(std::string_view text) {
  return ParseWhole<MarketplaceEntry>(text, ReadMarketplaceEntry);
}

Result<LockEntry> ParseLockEntry(std::string_view text) {
  // ParseWhole calls its reader with just the scanner and the record. The lambda supplies the
  // empty Field that stands for a value with no enclosing member to name in errors.
  return ParseWhole<LockEntry>(text,
                               [](Scanner& s, LockEntry& e) { return ReadLockEntry(s, {}, e); });
}

Result<LockFile> ParseLockFile(std::string_view text) {
  return ParseWhole<LockFile>(text, ReadLockFile);
}

Result<McpServerConfig> ParseMcpServerConfig(std::string_view text) {
  return ParseWhole<McpServerConfig>(
      text, [](Scanner& s, McpServerConfig& c) { return ReadMcpServerConfig(s, {}, c); });
}

// The text from TextOf is a temporary that lives until the end of the full expression, long enough
// for the parse. The returned record must therefore own its strings and keep no view into that
// text.
Result<PluginJson> PluginJsonFromJSON(const ordered_json& v) { return ParsePluginJson(TextOf(v)); }
Result<SourceRef> SourceRefFromJSON(const ordered_json& v) { return ParseSourceRef(TextOf(v)); }
Result<MarketplaceEntry> MarketplaceEntryFromJSON(const ordered_json& v) {
  return ParseMarketplaceEntry(TextOf(v));
}
Result<LockEntry> LockEntryFromJSON(const ordered_json& v) { return ParseLockEntry(TextOf(v)); }
Result<McpServerConfig> McpServerConfigFromJSON(const ordered_json& v) {
  return ParseMcpServerConfig(TextOf(v));
}

// --- nlohmann conversions ---

void to_json(ordered_json& j, const model::Author& v) { j = ToJSON(v); }
// nlohmann finds these overloads by argument-dependent lookup, so they have to stay in the
// records' namespace and outside the unnamed one. ToJSON already returns an ordered_json, so the
// assignment is a plain move and doesn't come back here.
void to_json(ordered_json& j, const UserConfigEntry& v) { j = ToJSON(v); }
void to_json(ordered_json& j, const FlexField& v) { j = ToJSON(v); }
void to_json(ordered_json& j, const PluginJson& v) { j = ToJSON(v); }
void to_json(ordered_json& j, const SourceRef& v) { j = ToJSON(v); }
void to_json(ordered_json& j, const MarketplaceEntry& v) { j = ToJSON(v); }
void to_json(ordered_json& j, const LockSource& v) { j = ToJSON(v); }
void to_json(ordered_json& j, const AgentInstallation& v) { j = ToJSON(v); }
void to_json(ordered_json& j, const LockEntry& v) { j = ToJSON(v); }
void to_json(ordered_json& j, const LockFile& v) { j = ToJSON(v); }
void to_json(ordered_json& j, const McpServerConfig& v) { j = ToJSON(v); }

}  // namespace hivekit::model
