#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/strings.hpp"
#include "tarx/internal.hpp"

namespace hivekit::tarx::internal {

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  // Linux releases the descriptor even when close fails; never retry it.
  int rc = close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb; the root cannot
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

Result<std::string> SafeJoin(const std::string& dest, std::string_view name) {
  if (name.empty()) return Fail("tar 条目名为空");
  std::string clean = CleanPath(name);
  if (clean.front() == '/' || name.front() == '/')
    return Fail(Sprintf("tar 含绝对路径条目 %s,拒绝解压", Quote(name).c_str()));
  std::string joined = CleanPath(dest + "/" + clean);
  bool inside = joined == dest || dest == "/" || StartsWith(joined, dest + "/");
  if (!inside)
    return Fail(Sprintf("tar 条目 %s 越过解压目录,拒绝解压(路径穿越)", Quote(name).c_str()));
  return joined;
}

}  // namespace hivekit::tarx::internal
