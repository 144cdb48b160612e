/*
 * Finds the data directory under the user's home and reads the settings file in it. Load takes the
 * text through a depth check, the JSON parser and Decode, and adds the file's path to an error
 * from any of these steps. Decode limits a number only to what an int can hold;
 * GetCacheExpireHours applies the lower bound when the value is used.
 */
#include "config/config.hpp"

#include <cerrno>
#include <climits>
#include <nlohmann/json.hpp>

#include "base/jsondepth.hpp"
#include "base/strings.hpp"
#include "fsx/fsx.hpp"
#include "platform/home.hpp"
#include "platform/syserror.hpp"

namespace hivekit::config {

namespace fs = std::filesystem;

namespace {

constexpr int kDefaultCacheExpireHours = 24;

// nlohmann's messages start with "[json.exception.parse_error.101] "; keep the reason.
std::string JsonReason(const std::exception& e) {
  std::string_view what = e.what();
  if (StartsWith(what, "[json.exception.")) {
    // Skips the bracket and the blank after it; a message without "] " is kept whole.
    if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// Members are matched by name ignoring ASCII case, as the settings file has always
// been read; null leaves the default; the last matching member wins.
Result<Config> Decode(const nlohmann::ordered_json& doc) {
  Config cfg;
  if (doc.is_null()) return cfg;
  if (!doc.is_object()) return Fail(Sprintf("cannot read a JSON %s as settings", doc.type_name()));
  for (const auto& [key, value] : doc.items()) {
    // Unknown members are ignored. A later null does not undo an earlier value:
    // {"cacheExpireHours": 5, "CACHEEXPIREHOURS": null} gives 5.
    if (ToLowerAscii(key) != "cacheexpirehours" || value.is_null()) continue;
    // Tested first because is_number_integer is also true for unsigned values, and one above the
    // int64_t range would not survive the signed read. 3000000000 is stored as 2147483647.
    if (value.is_number_unsigned()) {
      auto n = value.get<uint64_t>();
      cfg.CacheExpireHours = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    } else if (value.is_number_integer()) {
      auto n = value.get<int64_t>();
      cfg.CacheExpireHours = n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
    } else {
      // Reached by 1.5, by 24.0, which the parser holds as a float, and by the string "24".
      return Fail(Sprintf("cacheExpireHours: want a whole number, got %s %s", value.type_name(),
                          value.dump().c_str()));
    }
  }
  return cfg;
}

}  // namespace

int Config::GetCacheExpireHours() const {
  // 0 and -5 both give 24; 1 is the smallest setting that takes effect.
  return CacheExpireHours < 1 ? kDefaultCacheExpireHours : CacheExpireHours;
}

Result<fs::path> GetDataDir() {
  auto home = platform::HomeDir();
  if (!home) return Wrap("resolve home directory", home.error());
  return *home / ".hivekit";
}

Result<fs::path> GetConfigPath() {
  HK_TRY_ASSIGN(auto dir, GetDataDir());
  return dir / "config.json";
}

Result<Config> Load() {
  auto path = GetConfigPath();
  if (!path) return Fail(path.error());
  auto text = fsx::ReadFile(*path);
  if (!text) {
    // Only absence means defaults. A file that exists but cannot be read is an error, so the
    // user's settings are not silently ignored.
    if (platform::ErrnoOf(text.error()) == ENOENT) return Config{};
    return Wrap(Sprintf("read config %s", path->c_str()), text.error());
  }
  if (auto depth = jsonraw::CheckDepth(*text); !depth)
    return Wrap(Sprintf("parse config %s", path->c_str()), depth.error());
  nlohmann::ordered_json doc;
  // An empty file is not treated like a missing one: it is not valid JSON and ends as a parse
  // error.
  try {
    doc = nlohmann::ordered_json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Sprintf("parse config %s: %s", path->c_str(), JsonReason(e).c_str()));
  }
  auto cfg = Decode(doc);
  if (!cfg) return Wrap(Sprintf("parse config %s", path->c_str()), cfg.error());
  return cfg;
}

}  // namespace hivekit::config
