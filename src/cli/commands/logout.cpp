#include <string>

#include "authstore/authstore.hpp"
#include "base/strings.hpp"
#include "cli/commands/commands.hpp"
#include "httpx/httpx.hpp"
#include "registry/registry.hpp"
#include "serverapi/serverapi.hpp"

namespace hivekit::cli {

model::CommandResult RunLogout(const Context& ctx, const std::vector<std::string>&,
                               const model::GlobalOptions&) {
  // The server is told only about a usable login; whatever it answers, the
  // local login goes.
  if (auto current = authstore::Load(); current && *current) {
    std::string token(TrimSpace((*current)->Token));
    if (!token.empty())
      (void)serverapi::Client(httpx::New(registry::ServerURL(), token)).Logout(ctx);
  }
  auto cleared = authstore::Clear();
  if (!cleared)
    return model::CommandResult::Failure("清除本地凭证失败: " + cleared.error().message());
  return model::CommandResult::Ok("已登出,本地凭证已清除");
}

}  // namespace hivekit::cli
