// Agents' TOML files: Codex's config.toml with its table "mcp_servers".
//
// Codex reads its servers with lower-case keys only, refuses the whole file when
// a transport key is capitalised or when one server has both `command` and
// `url`, and refuses stdio keys on a remote server and remote keys on a stdio
// one. Servers are therefore written in Codex's own form: `command`, `args`,
// `env` for a process, `url`, `http_headers` for a remote server, empty values
// left out, never `type` or `oauth`. Reading matches keys without regard to
// case, so files written in the older capitalised form still read.
#include <toml++/toml.h>

#include <cmath>
#include <ostream>
#include <sstream>
#include <system_error>
#include <utility>

#include "base/stdstreams.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "fsx/fsx.hpp"
#include "mcp/internal.hpp"
#include "mcp/mcp.hpp"
#include "mcp/toml_edit.hpp"
#include "tomlx/tomlx.hpp"

namespace hivekit::mcp {

namespace {

using std::filesystem::path;

constexpr char kServersTable[] = "mcp_servers";
constexpr char kBackupSuffix[] = ".hivekit.bak";

constexpr toml::format_flags kFormat =
    toml::format_flags::allow_literal_strings | toml::format_flags::allow_unicode_strings |
    toml::format_flags::allow_binary_integers | toml::format_flags::allow_octal_integers |
    toml::format_flags::allow_hexadecimal_integers;

Error TomlError(const toml::parse_error& e) {
  return Error(Sprintf("toml: line %u: %s", static_cast<unsigned>(e.source().begin.line),
                       std::string(e.description()).c_str()));
}

Result<toml::table> ParseToml(const path& file, std::string_view text) {
  auto prepared = tomlx::Prepare(text);
  if (!prepared) return Wrap("parse " + file.string(), prepared.error());
  try {
    return toml::parse(*prepared, file.string());
  } catch (const toml::parse_error& e) {
    return Fail(TomlError(e).Wrap("parse " + file.string()));
  }
}

// --- the TOML text of a document ---
//
// The layout is toml++'s (the one these files always had), but keys and strings
// are written here: toml++ writes a key holding a quote or a line break bare and
// puts a line break inside a single-quoted literal, and Codex then refuses the
// whole file.

bool IsBareKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// C0 controls, DEL, C1 controls and the Unicode line and paragraph separators:
// none of them may stand raw in a single-line string.
bool IsControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

void AppendBasicString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.Length == 0) {  // not UTF-8: no TOML string holds it, so the read back refuses it
      out += s.front();
      s.remove_prefix(1);
      continue;
    }
    switch (r.Value) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (IsControl(r.Value))
          out += Sprintf("\\u%04X", static_cast<unsigned>(r.Value));
        else
          out.append(s.substr(0, r.Length));
    }
    s.remove_prefix(r.Length);
  }
  out += '"';
}

void AppendString(std::string& out, std::string_view s) {
  bool literal = true;
  for (std::string_view rest = s; literal && !rest.empty();) {
    Rune r = DecodeRune(rest);
    literal = r.Length != 0 && r.Value != '\'' && !IsControl(r.Value);
    rest.remove_prefix(r.Length);
  }
  if (!literal) return AppendBasicString(out, s);
  out += '\'';
  out += s;
  out += '\'';
}

void AppendKey(std::string& out, std::string_view key) {
  if (IsBareKey(key))
    out += key;
  else
    AppendBasicString(out, key);
}

bool IsArrayOfTables(const toml::node& node) {
  const toml::array* arr = node.as_array();
  return arr && arr->is_array_of_tables() && !arr->front().as_table()->is_inline();
}

bool IsHeaderTable(const toml::node& node) {
  const toml::table* table = node.as_table();
  return table && !table->is_inline();
}

// The width toml++ gives a value on one line; an array of 120 or more goes one
// element a line.
size_t InlineWidth(const toml::node& node) {
  constexpr size_t kWrap = 120;
  if (const toml::table* table = node.as_table()) {
    if (table->empty()) return 2;
    size_t width = 3;
    for (const auto& [k, v] : *table) {
      width += k.length() + InlineWidth(v) + 2;
      if (width >= kWrap) break;
    }
    return width;
  }
  if (const toml::array* arr = node.as_array()) {
    if (arr->empty()) return 2;
    size_t width = 3;
    for (const toml::node& item : *arr) {
      width += InlineWidth(item) + 2;
      if (width >= kWrap) break;
    }
    return width;
  }
  switch (node.type()) {
    case toml::node_type::string:
      return node.value<std::string>()->size() + 2;
    case toml::node_type::integer: {
      int64_t v = *node.value<int64_t>();
      if (v == 0) return 1;
      size_t width = v < 0 ? 1 : 0;
      double magnitude = v < 0 ? -static_cast<double>(v) : static_cast<double>(v);
      return width + static_cast<size_t>(std::log10(magnitude)) + 1;
    }
    case toml::node_type::floating_point: {
      double v = *node.value<double>();
      if (v == 0.0) return 3;
      size_t width = v < 0.0 ? 3 : 2;
      return width + static_cast<size_t>(std::log10(std::fabs(v))) + 1;
    }
    case toml::node_type::boolean:
      return 5;
    case toml::node_type::date_time:
      return 30;
    default:
      return 10;
  }
}

class TomlWriter {
 public:
  std::string Document(const toml::table& doc) {
    Table(doc);
    return std::move(out_);
  }

 private:
  void Newline(bool force) {
    if (!at_line_start_ || force) out_ += '\n';
    at_line_start_ = true;
  }
  std::string& Put() {
    at_line_start_ = false;
    return out_;
  }
  void PendingSeparator() {
    if (!pending_separator_) return;
    Newline(true);
    Newline(true);
    pending_separator_ = false;
  }
  void KeyPath() {
    for (size_t i = 0; i < path_.size(); ++i) {
      if (i) Put() += '.';
      AppendKey(Put(), path_[i]);
    }
  }

  void Value(const toml::node& node) {
    if (const toml::table* table = node.as_table()) return InlineTable(*table);
    if (const toml::array* arr = node.as_array()) return Array(*arr);
    if (const auto* s = node.as_string()) return AppendString(Put(), s->get());
    // Numbers, booleans, dates and times hold their value in toml++'s form.
    std::ostringstream text;
    node.visit([&](const auto& v) { text << toml::toml_formatter(v, kFormat); });
    Put() += text.str();
  }

  void InlineTable(const toml::table& table) {
    if (table.empty()) {
      Put() += "{}";
      return;
    }
    Put() += "{ ";
    bool first = true;
    for (const auto& [k, v] : table) {
      if (!first) Put() += ", ";
      first = false;
      AppendKey(Put(), k.str());
      Put() += " = ";
      Value(v);
    }
    Put() += " }";
  }

  void Array(const toml::array& arr) {
    if (arr.empty()) {
      Put() += "[]";
      return;
    }
    bool multiline = InlineWidth(arr) >= 120;
    Put() += multiline ? "[" : "[ ";
    for (size_t i = 0; i < arr.size(); ++i) {
      if (i > 0) Put() += multiline ? "," : ", ";
      if (multiline) Newline(true);
      Value(arr[i]);
    }
    if (multiline)
      Newline(true);
    else
      Put() += ' ';
    Put() += "]";
  }

  void Table(const toml::table& table) {
    for (const auto& [k, v] : table) {
      if (IsHeaderTable(v) || IsArrayOfTables(v)) continue;
      pending_separator_ = true;
      Newline(false);
      AppendKey(Put(), k.str());
      Put() += " = ";
      Value(v);
    }
    for (const auto& [k, v] : table) {
      if (!IsHeaderTable(v)) continue;
      const toml::table& child = *v.as_table();
      // A table holding only tables gets no header of its own.
      bool only_tables = !child.empty();
      for (const auto& [ck, cv] : child)
        if (!IsHeaderTable(cv) && !IsArrayOfTables(cv)) only_tables = false;
      path_.push_back(std::string(k.str()));
      if (!only_tables) {
        PendingSeparator();
        Put() += '[';
        KeyPath();
        Put() += ']';
        pending_separator_ = true;
      }
      Table(child);
      path_.pop_back();
    }
    for (const auto& [k, v] : table) {
      if (!IsArrayOfTables(v)) continue;
      path_.push_back(std::string(k.str()));
      for (const toml::node& item : *v.as_array()) {
        PendingSeparator();
        Put() += "[[";
        KeyPath();
        Put() += "]]";
        pending_separator_ = true;
        Table(*item.as_table());
      }
      path_.pop_back();
    }
  }

  std::string out_;
  std::vector<std::string> path_;
  bool at_line_start_ = true;
  bool pending_separator_ = false;
};

// The text of `doc`, refused unless it reads back: a file Codex cannot read
// must never replace one it can.
Result<std::string> EncodeToml(const toml::table& doc) {
  std::string text = TomlWriter().Document(doc);
  if (!text.empty() && text.back() != '\n') text += '\n';
  try {
    HK_TRY_ASSIGN(auto prepared, tomlx::Prepare(text));
    (void)toml::parse(prepared);
  } catch (const toml::parse_error& e) {
    return Wrap("marshal toml", TomlError(e));
  }
  return text;
}

bool HasCommentLine(std::string_view text) {
  for (const std::string& line : Split(text, '\n')) {
    size_t first = line.find_first_not_of(" \t\r");
    if (first != std::string::npos && line[first] == '#') return true;
  }
  return false;
}

// --- writing one server in Codex's form ---

bool IsRemoteType(std::string_view type) {
  std::string t = ToLowerAscii(TrimSpace(type));
  return t == "http" || t == "sse" || t == "streamable-http" || t == "streamable_http" ||
         t == "streamablehttp";
}

toml::table StringTable(const std::map<std::string, std::string>& values) {
  toml::table out;
  for (const auto& [key, value] : values) out.insert_or_assign(key, value);
  return out;
}

Result<toml::table> CodexServer(std::string_view name, const model::McpServerConfig& server) {
  // One transport per server: a remote type or a lone URL makes it remote.
  bool remote = !server.URL.empty() && (server.Command.empty() || IsRemoteType(server.Type));
  toml::table out;
  if (remote) {
    out.insert_or_assign("url", server.URL);
    if (!server.Headers.empty()) out.insert_or_assign("http_headers", StringTable(server.Headers));
    return out;
  }
  if (server.Command.empty())
    return Fail(Sprintf("MCP server %s 既没有 command 也没有 url，无法写入 Codex 配置",
                        Quote(name).c_str()));
  out.insert_or_assign("command", server.Command);
  if (!server.Args.empty()) {
    toml::array args;
    for (const std::string& arg : server.Args) args.push_back(arg);
    out.insert_or_assign("args", std::move(args));
  }
  if (!server.Env.empty()) out.insert_or_assign("env", StringTable(server.Env));
  return out;
}

// --- reading one server, keys in any case ---

nlohmann::json ToJson(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return *node.value<std::string>();
    case toml::node_type::integer:
      return *node.value<int64_t>();
    case toml::node_type::floating_point:
      return *node.value<double>();
    case toml::node_type::boolean:
      return *node.value<bool>();
    case toml::node_type::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const toml::node& item : *node.as_array()) out.push_back(ToJson(item));
      return out;
    }
    case toml::node_type::table: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, value] : *node.as_table()) out[std::string(key.str())] = ToJson(value);
      return out;
    }
    default: {  // dates and times: their TOML text
      std::ostringstream text;
      node.visit([&](const auto& v) { text << v; });
      return text.str();
    }
  }
}

Error Mismatch(std::string_view server, std::string_view key, std::string_view want) {
  return Error(Sprintf("mcp_servers.%s.%s: expected %s", std::string(server).c_str(),
                       std::string(key).c_str(), std::string(want).c_str()));
}

Result<std::string> ReadString(std::string_view server, std::string_view key,
                               const toml::node& node) {
  if (!node.is_string()) return Fail(Mismatch(server, key, "a string"));
  return *node.value<std::string>();
}

Result<std::map<std::string, std::string>> ReadStringTable(std::string_view server,
                                                           std::string_view key,
                                                           const toml::node& node) {
  const toml::table* table = node.as_table();
  if (!table) return Fail(Mismatch(server, key, "a table of strings"));
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : *table) {
    if (!v.is_string()) return Fail(Mismatch(server, key, "a table of strings"));
    out[std::string(k.str())] = *v.value<std::string>();
  }
  return out;
}

Result<model::McpServerConfig> DecodeServer(std::string_view name, const toml::node& node) {
  const toml::table* table = node.as_table();
  if (!table)
    return Fail(Error(Sprintf("mcp_servers.%s: expected a table", std::string(name).c_str())));
  model::McpServerConfig out;
  std::map<std::string, std::string> headers, http_headers;
  for (const auto& [raw_key, value] : *table) {
    std::string key = ToLowerAscii(raw_key.str());
    Status st;
    auto take_string = [&](std::string& field) {
      auto s = ReadString(name, raw_key.str(), value);
      if (!s) return Status(std::unexpected(s.error()));
      field = std::move(*s);
      return Status();
    };
    auto take_table = [&](std::map<std::string, std::string>& field) {
      auto t = ReadStringTable(name, raw_key.str(), value);
      if (!t) return Status(std::unexpected(t.error()));
      field = std::move(*t);
      return Status();
    };
    if (key == "type") {
      st = take_string(out.Type);
    } else if (key == "command") {
      st = take_string(out.Command);
    } else if (key == "url") {
      st = take_string(out.URL);
    } else if (key == "env") {
      st = take_table(out.Env);
    } else if (key == "headers") {
      st = take_table(headers);
    } else if (key == "http_headers") {
      st = take_table(http_headers);
    } else if (key == "args") {
      const toml::array* args = value.as_array();
      if (!args) return Fail(Mismatch(name, raw_key.str(), "a list of strings"));
      out.Args.clear();
      for (const toml::node& arg : *args) {
        if (!arg.is_string()) return Fail(Mismatch(name, raw_key.str(), "a list of strings"));
        out.Args.push_back(*arg.value<std::string>());
      }
    } else if (key == "oauth") {
      const toml::table* oauth = value.as_table();
      if (!oauth) return Fail(Mismatch(name, raw_key.str(), "a table"));
      out.OAuth.clear();
      for (const auto& [k, v] : *oauth) out.OAuth[std::string(k.str())] = ToJson(v);
    }
    if (!st) return Fail(st.error());
  }
  // Codex's own key wins over the older capitalised "Headers".
  out.Headers = std::move(headers);
  for (auto& [k, v] : http_headers) out.Headers[k] = std::move(v);
  return out;
}

// Value equality where a NaN equals a NaN (toml++'s own == says it does not)
// and a date's text is its value.
bool Same(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  if (const auto* x = a.as_floating_point()) {
    double p = x->get(), q = b.as_floating_point()->get();
    return (std::isnan(p) && std::isnan(q)) || (p == q && std::signbit(p) == std::signbit(q));
  }
  if (const auto* x = a.as_array()) {
    const toml::array& y = *b.as_array();
    if (x->size() != y.size()) return false;
    for (size_t i = 0; i < x->size(); ++i)
      if (!Same(*x->get(i), *y.get(i))) return false;
    return true;
  }
  if (const auto* x = a.as_table()) {
    const toml::table& y = *b.as_table();
    if (x->size() != y.size()) return false;
    for (const auto& [key, value] : *x) {
      const toml::node* other = y.get(key.str());
      if (!other || !Same(value, *other)) return false;
    }
    return true;
  }
  if (const auto* x = a.as_string()) return x->get() == b.as_string()->get();
  if (const auto* x = a.as_integer()) return x->get() == b.as_integer()->get();
  if (const auto* x = a.as_boolean()) return x->get() == b.as_boolean()->get();
  std::ostringstream x, y;
  a.visit([&](const auto& v) { x << v; });
  b.visit([&](const auto& v) { y << v; });
  return x.str() == y.str();
}

// An edit made line by line is written only when it reads back as the
// document the edit meant: every server and every other key as intended. An
// "mcp_servers" left empty counts as none.
Result<std::string> Verified(const path& file, std::string text, const toml::table& want) {
  auto got = ParseToml(file, text);
  if (got) {
    if (!want.contains(kServersTable)) {
      const toml::table* servers = got->get_as<toml::table>(kServersTable);
      if (servers && servers->empty()) got->erase(kServersTable);
    }
    if (Same(want, *got)) return text;
  }
  return Fail(Sprintf("edit %s in place: the result does not read back as intended", file.c_str()));
}

// The one entry's text as the rewrite writes it: [mcp_servers.<name>] and its
// sub-tables.
Result<std::string> EncodeEntry(std::string_view name, const toml::table& entry) {
  toml::table servers;
  servers.insert_or_assign(name, entry);
  toml::table doc;
  doc.insert_or_assign(kServersTable, std::move(servers));
  return EncodeToml(doc);
}

// Before a file is rewritten whole (its comments and layout lost), its text
// is kept next to it once, and a commented file gets a notice on every write.
Status BackUpForRewrite(const path& file, const std::string& text, bool& warned) {
  if (text.empty()) return {};
  path backup = file.string() + kBackupSuffix;
  std::error_code ec;
  bool have_backup =
      std::filesystem::symlink_status(backup, ec).type() != std::filesystem::file_type::not_found;
  if (!have_backup) {
    if (auto st = fsx::AtomicWriteText(backup, text); !st)
      return Wrap("write backup " + backup.string(), st.error());
  }
  if (HasCommentLine(text) && !std::exchange(warned, true))
    StderrStream() << Sprintf("%s 含注释,MCP 注入将重写文件,注释可能丢失(已备份到 %s)\n",
                              file.c_str(), backup.c_str())
                   << std::flush;
  return {};
}

// Adds or replaces the server with `make_entry`'s table. The file is edited in
// place: only the server's own lines change. Where the servers are held in a
// form that cannot be edited line by line (the whole "mcp_servers" as one
// value, or not a table at all), the file is rewritten instead. The entry is
// made before anything else, so a refused server leaves no trace.
template <class MakeEntry>
Status InjectTable(const path& file, std::string_view name, MakeEntry&& make_entry) {
  bool warned = false;
  return internal::UpdateAgentFile(
      file, [&](const std::optional<std::string>& read) -> Result<std::optional<std::string>> {
        const std::string text = read.value_or("");
        HK_TRY_ASSIGN(auto doc, ParseToml(file, text));
        HK_TRY_ASSIGN(toml::table entry, make_entry());
        HK_TRY_ASSIGN(std::string entry_text, EncodeEntry(name, entry));

        toml::node* servers = doc.get(kServersTable);
        const bool servers_table = !servers || servers->is_table();
        if (!servers || !servers->is_table()) {
          doc.insert_or_assign(kServersTable, toml::table());
          servers = doc.get(kServersTable);
        }
        // A rewrite writes the servers as tables of their own, never as one value.
        servers->as_table()->is_inline(false);
        servers->as_table()->insert_or_assign(name, std::move(entry));

        if (servers_table) {
          if (auto edited = tomledit::PutServer(text, name, entry_text))
            return Verified(file, std::move(*edited), doc);
        }
        HK_TRY(BackUpForRewrite(file, text, warned));
        return EncodeToml(doc);
      });
}

}  // namespace

Status InjectTomlMcpServer(const path& file, std::string_view name,
                           const model::McpServerConfig& server) {
  return InjectTable(file, name, [&] { return CodexServer(name, server); });
}

Status RestoreTomlMcpEntry(const path& file, std::string_view name, std::string_view entry) {
  return InjectTable(file, name, [&]() -> Result<toml::table> {
    try {
      auto prepared = tomlx::Prepare(entry);
      if (!prepared) return Fail(prepared.error().Wrap("parse mcp server " + Quote(name)));
      return toml::parse(*prepared);
    } catch (const toml::parse_error& e) {
      return Fail(TomlError(e).Wrap("parse mcp server " + Quote(name)));
    }
  });
}

Status RemoveTomlMcpServer(const path& file, std::string_view name) {
  bool warned = false;
  return internal::UpdateAgentFile(
      file, [&](const std::optional<std::string>& read) -> Result<std::optional<std::string>> {
        if (!read) return std::nullopt;
        HK_TRY_ASSIGN(auto doc, ParseToml(file, *read));
        toml::table* servers = doc.get_as<toml::table>(kServersTable);
        if (!servers || !servers->contains(name)) return std::nullopt;
        servers->erase(name);
        const bool now_empty = servers->empty();
        if (now_empty) doc.erase(kServersTable);
        if (auto edited = tomledit::RemoveServer(*read, name, now_empty))
          return Verified(file, std::move(*edited), doc);
        HK_TRY(BackUpForRewrite(file, *read, warned));
        return EncodeToml(doc);
      });
}

Result<std::optional<model::McpServerConfig>> ReadTomlMcpServer(const path& file,
                                                                std::string_view name) {
  HK_TRY_ASSIGN(auto entry, ReadTomlMcpEntry(file, name));
  if (!entry) return std::optional<model::McpServerConfig>();
  return std::optional<model::McpServerConfig>(std::move(entry->Config));
}

Result<std::optional<StoredServer>> ReadTomlMcpEntry(const path& file, std::string_view name) {
  using Found = std::optional<StoredServer>;
  auto read = fsx::ReadFileIfExists(file);
  if (!read) return Wrap("read " + file.string(), read.error());
  if (!*read) return Found();
  auto doc = ParseToml(file, **read);
  if (!doc) return Fail(doc.error());

  const toml::node* servers = doc->get(kServersTable);
  if (!servers) return Found();
  if (!servers->is_table())
    return Wrap("parse " + file.string(), Error("mcp_servers: expected a table"));
  // Every entry must fit, as when the whole table is decoded at once.
  Found found;
  for (const auto& [key, value] : *servers->as_table()) {
    auto server = DecodeServer(key.str(), value);
    if (!server) return Wrap("parse " + file.string(), server.error());
    if (key.str() != name) continue;
    // The table alone, as a document: every key with its TOML type (integers,
    // dates, nested tables) survives, which no JSON form would promise.
    auto entry = EncodeToml(*value.as_table());
    if (!entry) return Wrap("parse " + file.string(), entry.error());
    found = StoredServer{std::move(*server), {}, std::move(*entry)};
  }
  return found;
}

}  // namespace hivekit::mcp
