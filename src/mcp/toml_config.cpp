// Agents' TOML files: Codex's config.toml with its table "mcp_servers".
//
// Codex reads its servers with lower-case keys only, refuses the whole file when
// a transport key is capitalised or when one server has both `command` and
// `url`, and refuses stdio keys on a remote server and remote keys on a stdio
// one. Servers are therefore written in Codex's own form: `command`, `args`,
// `env` for a process, `url`, `http_headers` for a remote server (with
// `env_http_headers` and `bearer_token_env_var` for headers that name an
// environment variable), empty values left out, never `type` or `oauth`. Reading matches keys
// without regard to case, so files written in the older capitalised form still read.
#include <toml++/toml.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <sstream>
#include <system_error>
#include <utility>

#include "base/stdstreams.hpp"
#include "base/strings.hpp"
#include "fsx/fsx.hpp"
#include "mcp/internal.hpp"
#include "mcp/mcp.hpp"
#include "tomlx/edit.hpp"
#include "tomlx/tomlx.hpp"

namespace hivekit::mcp {

namespace {

using std::filesystem::path;

constexpr char kServersTable[] = "mcp_servers";
constexpr char kBackupSuffix[] = ".hivekit.bak";

Result<toml::table> ParseToml(const path& file, std::string_view text) {
  auto doc = tomlx::Parse(text, file.string());
  if (!doc) return Wrap("parse " + file.string(), doc.error());
  return doc;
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

constexpr std::string_view kBearer = "Bearer ";

// The variable a header value takes whole from the environment, "${NAME}" or
// "${NAME:-}" as Claude Code writes it; none for any other text.
std::optional<std::string> EnvReference(std::string_view value) {
  if (!value.starts_with("${") || !value.ends_with("}")) return std::nullopt;
  std::string_view name = value.substr(2, value.size() - 3);
  if (name.ends_with(":-")) name.remove_suffix(2);
  auto word = [](char c) {
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (name.empty() || (name.front() >= '0' && name.front() <= '9') ||
      !std::all_of(name.begin(), name.end(), word))
    return std::nullopt;
  return std::string(name);
}

// Codex sends http_headers as written and expands nothing in them; a header
// taken from the environment has its own keys: env_http_headers (header to
// variable) and bearer_token_env_var for "Authorization: Bearer ${NAME}".
void PutHeaders(const std::map<std::string, std::string>& headers, toml::table& out) {
  toml::table literal, from_env;
  for (const auto& [header, value] : headers) {
    std::string_view text = value;
    if (ToLowerAscii(header) == "authorization" && text.starts_with(kBearer)) {
      if (auto var = EnvReference(text.substr(kBearer.size()))) {
        out.insert_or_assign("bearer_token_env_var", *var);
        continue;
      }
    }
    if (auto var = EnvReference(text)) {
      from_env.insert_or_assign(header, *var);
    } else {
      literal.insert_or_assign(header, value);
    }
  }
  if (!literal.empty()) out.insert_or_assign("http_headers", std::move(literal));
  if (!from_env.empty()) out.insert_or_assign("env_http_headers", std::move(from_env));
}

Result<toml::table> CodexServer(std::string_view name, const model::McpServerConfig& server) {
  // One transport per server: a remote type or a lone URL makes it remote.
  bool remote = !server.URL.empty() && (server.Command.empty() || IsRemoteType(server.Type));
  toml::table out;
  if (remote) {
    out.insert_or_assign("url", server.URL);
    PutHeaders(server.Headers, out);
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
  std::map<std::string, std::string> headers, http_headers, env_headers;
  std::string bearer_var;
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
    } else if (key == "env_http_headers") {
      st = take_table(env_headers);
    } else if (key == "bearer_token_env_var") {
      st = take_string(bearer_var);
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
  // Codex's own keys win over the older capitalised "Headers"; headers from the
  // environment read back in the form they were written from.
  out.Headers = std::move(headers);
  for (const auto& [k, var] : env_headers) out.Headers[k] = "${" + var + "}";
  if (!bearer_var.empty())
    out.Headers["Authorization"] = std::string(kBearer) + "${" + bearer_var + "}";
  for (auto& [k, v] : http_headers) out.Headers[k] = std::move(v);
  return out;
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
    if (tomlx::Same(want, *got)) return text;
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
  return tomlx::Encode(doc);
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
          if (auto edited = tomlx::PutEntry(text, kServersTable, name, entry_text))
            return Verified(file, std::move(*edited), doc);
        }
        HK_TRY(BackUpForRewrite(file, text, warned));
        return tomlx::Encode(doc);
      });
}

}  // namespace

Status InjectTomlMcpServer(const path& file, std::string_view name,
                           const model::McpServerConfig& server) {
  return InjectTable(file, name, [&] { return CodexServer(name, server); });
}

Status RestoreTomlMcpEntry(const path& file, std::string_view name, std::string_view entry) {
  return InjectTable(file, name, [&]() -> Result<toml::table> {
    auto doc = tomlx::Parse(entry);
    if (!doc) return Wrap("parse mcp server " + Quote(name), doc.error());
    return doc;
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
        if (auto edited = tomlx::RemoveEntry(*read, kServersTable, name, now_empty))
          return Verified(file, std::move(*edited), doc);
        HK_TRY(BackUpForRewrite(file, *read, warned));
        return tomlx::Encode(doc);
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
    auto entry = tomlx::Encode(*value.as_table());
    if (!entry) return Wrap("parse " + file.string(), entry.error());
    found = StoredServer{std::move(*server), {}, std::move(*entry)};
  }
  return found;
}

}  // namespace hivekit::mcp
