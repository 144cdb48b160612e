/*
 * Maps an archive entry's name to a path at or below the unpack folder, failing on empty, absolute
 * or escaping names.
 */
#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/cleanpath.hpp"
#include "base/strings.hpp"
#include "tarx/internal.hpp"

namespace hivekit::tarx::internal {

Result<std::string> SafeJoin(const std::string& dest, std::string_view name) {
  if (name.empty()) return Fail("tar 条目名为空");
  std::string clean = CleanSlashPath(name);
  if (clean.front() == '/' || name.front() == '/')
    return Fail(Sprintf("tar 含绝对路径条目 %s,拒绝解压", Quote(name).c_str()));
  std::string joined = CleanSlashPath(dest + "/" + clean);
  // `dest` must already be clean. The added slash matters: with /out, "../outer/x" joins to
  // /outer/x, which starts with "/out" but not "/out/".
  bool inside = joined == dest || dest == "/" || StartsWith(joined, dest + "/");
  if (!inside)
    return Fail(Sprintf("tar 条目 %s 越过解压目录,拒绝解压(路径穿越)", Quote(name).c_str()));
  return joined;
}

}  // namespace hivekit::tarx::internal
