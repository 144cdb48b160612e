#include "mcp/internal.hpp"

#include "base/strings.hpp"
#include "platform/syserror.hpp"

namespace hivekit::mcp::internal {

Error JsonError(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (auto end = text.find("] "); StartsWith(text, "[json.exception.") && end != text.npos)
    text.remove_prefix(end + 2);
  return Error(std::string(text));
}

}  // namespace hivekit::mcp::internal
