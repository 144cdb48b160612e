// Worker access from the organisation's worker tool ("orbi-task"): its
// config.toml chooses the backend, and its built-in table in config.py gives
// the default URL and token per environment. Both files belong to that tool
// and are only read; anything unexpected means "no worker access".

#include <toml++/toml.h>

#include <optional>
#include <string>

#include "base/strings.hpp"
#include "build_settings.hpp"
#include "fsx/fsx.hpp"
#include "httpx/httpx.hpp"
#include "platform/home.hpp"
#include "registry/registry.hpp"
#include "tomlx/tomlx.hpp"

namespace hivekit::registry::internal {

namespace {

namespace fs = std::filesystem;

struct Backend {
  std::string Env, URL, Token;
};

// backend.env, backend.url and backend.token; a value of another type fails
// the whole file, as a typed decoder would.
std::optional<Backend> ReadConfigToml(const fs::path& file) {
  auto text = fsx::ReadFile(file);
  if (!text) return std::nullopt;
  auto doc = tomlx::Parse(*text, file.string());
  if (!doc) return std::nullopt;
  Backend out;
  const toml::node* backend = doc->get("backend");
  if (backend == nullptr) return out;
  const toml::table* table = backend->as_table();
  if (table == nullptr) return std::nullopt;
  const std::pair<const char*, std::string*> fields[] = {
      {"env", &out.Env}, {"url", &out.URL}, {"token", &out.Token}};
  for (auto [key, field] : fields) {
    const toml::node* node = table->get(key);
    if (node == nullptr) continue;
    auto value = node->value<std::string>();
    if (!node->is_string() || !value) return std::nullopt;
    *field = *value;
  }
  return out;
}

// A cursor over one line of the tool's Python source.
class LineScanner {
 public:
  explicit LineScanner(std::string_view line) : rest_(line) {}
  void SkipBlanks() {
    while (!rest_.empty() &&
           (rest_.front() == ' ' || rest_.front() == '\t' || rest_.front() == '\r' ||
            rest_.front() == '\v' || rest_.front() == '\f'))
      rest_.remove_prefix(1);
  }
  // Blanks, then `c`.
  bool Take(char c) {
    SkipBlanks();
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }
  // Blanks, then a value in single or double quotes holding no quote at all.
  std::optional<std::string_view> Quoted() {
    SkipBlanks();
    if (rest_.empty() || (rest_.front() != '\'' && rest_.front() != '"')) return std::nullopt;
    auto end = rest_.find_first_of("'\"", 1);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view value = rest_.substr(1, end - 1);
    rest_.remove_prefix(end + 1);
    return value;
  }

 private:
  std::string_view rest_;
};

// The tool's built-in (url, token) for `env` from the first line of the form
//   "test": ("https://x", "tok"),
// whose key is `env`.
std::optional<std::pair<std::string, std::string>> ReadBuiltInBackend(const fs::path& file,
                                                                      std::string_view env) {
  auto text = fsx::ReadFile(file);
  if (!text) return std::nullopt;
  for (const auto& line : Split(*text, '\n')) {
    LineScanner scan(line);
    auto key = scan.Quoted();
    if (!key || (*key != "test" && *key != "prod") || !scan.Take(':') || !scan.Take('(')) continue;
    auto url = scan.Quoted();
    if (!url || !scan.Take(',')) continue;
    auto token = scan.Quoted();
    if (!token || !scan.Take(')') || *key != env) continue;
    return std::make_pair(std::string(TrimSpace(*url)), std::string(TrimSpace(*token)));
  }
  return std::nullopt;
}

// An absolute http(s) URL with a host, in its normal form without trailing "/";
// nullopt otherwise.
std::optional<std::string> ValidWorkerBackendURL(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme = ToLowerAscii(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority.substr(
      authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  if (host.empty() || host.front() == ':') return std::nullopt;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string out = scheme + "://" + std::string(rest);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// The API base URL of the named environment: the current one's may be
// overridden from the environment, the other's is the build's.
std::string APIBaseURLOf(bool test) {
  if (test == httpx::TestEnvironment()) return httpx::ResolveAPIBaseURL();
  std::string url = test ? build::kTestApiUrl : build::kProdApiUrl;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

WorkerAccess ResolveWorkerAccess() {
  if (std::string token(TrimSpace(Getenv("MAV_CLI_WORKER_TOKEN"))); !token.empty())
    return {ServerURL(), token};

  auto home = platform::HomeDir();
  if (!home) return {};
  fs::path tool = *home / "orbi-task";
  auto backend = ReadConfigToml(tool / "config.toml");
  if (!backend) return {};

  std::string env = ToLowerAscii(TrimSpace(backend->Env));
  if (env.empty()) env = "test";
  if (env != "test" && env != "prod") return {};

  auto built_in = ReadBuiltInBackend(tool / "bin" / "orbi_task" / "config.py", env);
  std::string url(TrimSpace(backend->URL));
  if (url.empty() && built_in) url = built_in->first;
  if (url.empty()) url = APIBaseURLOf(env == "test");
  std::string token(TrimSpace(backend->Token));
  if (token.empty() && built_in) token = built_in->second;

  auto valid = ValidWorkerBackendURL(url);
  if (!valid || token.empty()) return {};
  return {*valid, token};
}

}  // namespace hivekit::registry::internal
