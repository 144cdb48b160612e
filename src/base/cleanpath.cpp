/*
 * Splits a path at its slashes, keeps the elements on a stack that ".." pops, and joins what is
 * left; the file-system variant converts to text and back around that.
 */
#include "base/cleanpath.hpp"

#include <vector>

namespace hivekit {

std::string CleanSlashPath(std::string_view path) {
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
      // A kept ".." is not popped by the next one: "../../a" stays as it is, while "a/../b"
      // becomes "b".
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

std::filesystem::path CleanPath(const std::filesystem::path& path) {
  return std::filesystem::path(CleanSlashPath(path.string()));
}

}  // namespace hivekit
