// The update state (.last-version-check) and the update history (update.log).
#include <nlohmann/json.hpp>

#include "base/decode.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "config/config.hpp"
#include "fsx/fsx.hpp"
#include "platform/appendfile.hpp"
#include "platform/file.hpp"
#include "selfupdate/selfupdate.hpp"

namespace hivekit::selfupdate {

namespace {

namespace fs = std::filesystem;

// Longer history lines are not records this program wrote.
constexpr std::size_t kMaxLogLine = 64 * 1024;

Status ReadStateRecord(jsonraw::Scanner& s, State& st) {
  constexpr std::string_view r;  // the top level
  return decode::ReadObject(s, {}, [&](std::string_view key) -> Status {
    if (key == "checkedAt") return decode::ReadString(s, {r, key}, st.CheckedAt);
    if (key == "latest") return decode::ReadString(s, {r, key}, st.Latest);
    if (key == "failCount") {
      std::int64_t n = st.FailCount;
      HK_TRY(decode::ReadInt(s, {r, key}, n, INT32_MIN, INT32_MAX));
      st.FailCount = static_cast<int>(n);
      return {};
    }
    if (key == "updateInProgress") {
      std::string v;
      HK_TRY(decode::ReadString(s, {r, key}, v));
      st.UpdateInProgress = v;
      return {};
    }
    return s.SkipValue();
  });
}

Status ReadLogRecord(jsonraw::Scanner& s, UpdateLogEntry& e) {
  constexpr std::string_view r;  // each line is a record of its own
  return decode::ReadObject(s, {}, [&](std::string_view key) -> Status {
    if (key == "at") return decode::ReadString(s, {r, key}, e.At);
    if (key == "from") return decode::ReadString(s, {r, key}, e.From);
    if (key == "to") return decode::ReadString(s, {r, key}, e.To);
    if (key == "ok") return decode::ReadBool(s, {r, key}, e.Ok);
    if (key == "error") return decode::ReadString(s, {r, key}, e.Error);
    return s.SkipValue();
  });
}

}  // namespace

Result<fs::path> GetStatePath() {
  HK_TRY_ASSIGN(auto dir, config::GetDataDir());
  return dir / ".last-version-check";
}

Result<fs::path> GetLogPath() {
  HK_TRY_ASSIGN(auto dir, config::GetDataDir());
  return dir / "update.log";
}

// Every failure ends as nullopt: no data directory, a file that cannot be read, no file, or text
// that is not a valid record. Callers cannot tell these cases apart.
std::optional<State> ReadState() {
  auto path = GetStatePath();
  if (!path) return std::nullopt;
  auto text = fsx::ReadFileIfExists(*path);
  // Two layers are checked here: the outer result fails on a read error, the inner optional is
  // empty when the file does not exist.
  if (!text || !text->has_value()) return std::nullopt;
  auto st = decode::ParseWhole<State>(**text, ReadStateRecord);
  if (!st) return std::nullopt;
  return *st;
}

Status WriteState(const State& state) {
  HK_TRY_ASSIGN(auto path, GetStatePath());
  nlohmann::ordered_json j{
      {"checkedAt", state.CheckedAt}, {"latest", state.Latest}, {"failCount", state.FailCount}};
  // Written when set, so ReadState gives back an unset optional for a state that had none.
  if (state.UpdateInProgress) j["updateInProgress"] = *state.UpdateInProgress;
  if (auto ok = fsx::MkdirAll(path.parent_path(), 0755); !ok)
    return Wrap("write version state " + path.string(), ok.error());
  if (auto ok = fsx::AtomicWriteJSON(path, j); !ok)
    return Wrap("write version state " + path.string(), ok.error());
  return {};
}

Status AppendLog(const UpdateLogEntry& entry) {
  HK_TRY_ASSIGN(auto path, GetLogPath());
  if (auto ok = fsx::MkdirAll(path.parent_path(), 0755); !ok)
    return Wrap("create hivekit dir " + path.parent_path().string(), ok.error());
  nlohmann::ordered_json j{
      {"at", entry.At}, {"from", entry.From}, {"to", entry.To}, {"ok", entry.Ok}};
  if (!entry.Error.empty()) j["error"] = entry.Error;
  // Compact style keeps the record on a single line, which ReadRecentLogs depends on because it
  // splits the file at line feeds.
  auto line = EncodeJSON(j, JsonStyle::kCompact);
  if (!line) return Wrap("marshal log entry", line.error());
  auto fd = platform::OpenAppend(path, false, 0644);
  if (!fd) return Wrap("open log " + path.string(), fd.error());
  // One write per line, so concurrent writers never interleave within a line.
  if (auto ok = platform::WriteAll(*fd, *line + "\n"); !ok)
    return Wrap("append log " + path.string(), ok.error());
  return {};
}

Result<std::vector<UpdateLogEntry>> ReadRecentLogs(int count) {
  HK_TRY_ASSIGN(auto path, GetLogPath());
  return ReadRecentLogs(path, count);
}

// Returns the last `count` valid records in file order, oldest first. A missing file is an empty
// history, not an error.
Result<std::vector<UpdateLogEntry>> ReadRecentLogs(const fs::path& path, int count) {
  std::vector<UpdateLogEntry> entries;
  auto text = fsx::ReadFileIfExists(path);
  if (!text) return Wrap("read log " + path.string(), text.error());
  if (!text->has_value()) return entries;
  for (const std::string& line : Split(**text, '\n')) {
    if (line.size() > kMaxLogLine || TrimSpace(line).empty()) continue;
    // A line that does not parse is dropped, so one damaged record does not hide the others.
    if (auto e = decode::ParseWhole<UpdateLogEntry>(line, ReadLogRecord))
      entries.push_back(std::move(*e));
  }
  // A negative count returns everything and 0 returns nothing. With 10 entries and count 3 the
  // first 7 are erased; with count 10 or more nothing is trimmed.
  if (count >= 0 && static_cast<std::size_t>(count) < entries.size())
    entries.erase(entries.begin(), entries.end() - count);
  return entries;
}

}  // namespace hivekit::selfupdate
