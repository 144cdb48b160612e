#include "mcp/internal.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/strings.hpp"
#include "platform/syserror.hpp"

namespace hivekit::mcp::internal {

namespace {
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
}  // namespace

Result<std::optional<std::string>> ReadFileIfExists(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(platform::PathError("open", path, errno));
  }
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, file.get());
    text.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(file.get())) return Fail(platform::PathError("read", path, errno));
  return std::optional<std::string>(std::move(text));
}

Error JsonError(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (auto end = text.find("] "); StartsWith(text, "[json.exception.") && end != text.npos)
    text.remove_prefix(end + 2);
  return Error(std::string(text));
}

}  // namespace hivekit::mcp::internal
