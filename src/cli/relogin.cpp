#include "cli/commands/login.hpp"

namespace hivekit::cli {

Status ReLogin(const Context& ctx, const model::GlobalOptions& opts) {
  // The server has just refused the stored login, so it is not offered again.
  // It is not removed first either: the file is shared with other tools, and a
  // login abandoned halfway must not leave the user with none at all. Saving
  // the new login replaces it atomically.
  internal::LoginSettings settings;
  settings.ReuseExisting = false;
  HK_TRY(internal::RunLoginFlow(ctx, opts, settings));
  return {};
}

}  // namespace hivekit::cli
