// Helpers shared by the plugin store's files; not part of the package interface.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/jsonraw.hpp"
#include "base/timefmt.hpp"
#include "claudeplugin/claudeplugin.hpp"

namespace hivekit::claudeplugin::internal {

// The file's bytes, or nullopt when nothing is at `path`. Other failures read
// "open <path>: <reason>".
Result<std::optional<std::string>> ReadFileIfExists(const std::filesystem::path& path);

// The file's bytes; failures read "open <path>: <reason>".
Result<std::string> ReadWholeFile(const std::filesystem::path& path);

// UTC, whole seconds, "Z": the ledger's time form (2025-01-31T08:00:00Z).
std::string FormatLedgerTime(SystemTime t);

// A JSON object kept as its members' raw texts, in file order. A key given more
// than once keeps its first place and its last value, as a map decoder would
// see it. Values are never re-encoded, so whatever the program does not manage
// goes back out with the same value.
class RawObject {
 public:
  // Reads an object; `null` gives an empty object. Anything else that is not an
  // object fails with "<what>: expected an object, found <kind>" (`what` names
  // the value in words, as decode::Expected takes it).
  static Result<RawObject> Parse(std::string_view text, std::string_view what = {});

  const std::string* Find(std::string_view key) const;
  void Set(std::string_view key, std::string raw);  // replaces in place or appends
  bool Erase(std::string_view key);
  bool empty() const { return members_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& members() const { return members_; }
  // Members in ascending byte order of their keys, as maps are written.
  void SortByKey();

  // Compact JSON text of the object (values as kept).
  std::string Compact() const;

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

// A raw array's elements as raw texts; null gives none. Anything else fails with
// "<what>: expected a list, found <kind>".
Result<std::vector<std::string_view>> SplitArray(std::string_view raw, std::string_view what = {});

// Writes a raw JSON value through `w`, re-indented to the writer's layout, with
// "<", ">", "&", U+2028 and U+2029 in strings escaped as the program's JSON
// writer does. Values themselves are unchanged. `raw` must be valid JSON.
Status WriteRaw(jsonraw::Writer& w, std::string_view raw);

// The object as a file's text: indented by two blanks, one final line feed.
Result<std::string> IndentedText(const RawObject& object);

// A JSON string literal for `s`.
std::string QuoteJSON(std::string_view s);

// Decodes a raw string value; null gives "". Other kinds fail with
// "<what>: expected a string, found <kind>".
Result<std::string> DecodeString(std::string_view raw, std::string_view what = {});

// Removes `path` with everything below it, only when it lies strictly inside
// `root`, no folder between `root` and it is a symbolic link (so a planted link
// cannot lead the removal out), and a final link is removed as a link.
// Errors: "解析 %s 相对 %s 的路径: %w", "拒绝删除 Marketplace 目录之外的路径: %s",
// "删除 %s: %w".
Status RemoveManagedDir(const std::filesystem::path& root, const std::filesystem::path& path);

// Every "installPath" of every record in the ledger.
Result<std::set<std::string>> LedgerInstallPaths(const std::filesystem::path& ledger);
// The "installPath" of the first record of the target's plugin that matches it.
Result<std::optional<std::string>> LedgerInstallPathFor(const std::filesystem::path& ledger,
                                                        const Target& target);

struct MarketplaceDeclaration {
  bool Declared = false;  // "extraKnownMarketplaces" has a "hivekit" member
  bool Current = false;   // ... naming `marketplace_dir` as a directory source
};
Result<MarketplaceDeclaration> ReadMarketplaceDeclaration(
    const std::filesystem::path& settings, const std::filesystem::path& marketplace_dir);

}  // namespace hivekit::claudeplugin::internal
