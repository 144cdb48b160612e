#include "authstore/authstore.hpp"
#include "cli/login.hpp"
#include "logx/logx.hpp"

namespace hivekit::cli {

Status ReLogin(const Context& ctx, const model::GlobalOptions& opts) {
  // The stored login goes first so that the login flow cannot reuse the very
  // token the server refused.
  if (auto cleared = authstore::Clear(); !cleared)
    logx::Debug("清除本地凭证失败: " + cleared.error().message());
  auto outcome = DoLogin(ctx, opts);
  if (!outcome) return std::unexpected(outcome.error());
  return {};
}

}  // namespace hivekit::cli
