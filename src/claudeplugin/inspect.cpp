// The read-only view of one plugin installation that `doctor` reports on.
#include <system_error>

#include "claudeplugin/claudeplugin.hpp"
#include "claudeplugin/internal.hpp"

namespace hivekit::claudeplugin {

namespace fs = std::filesystem;

Result<PluginInspection> Inspect(const Target& target) {
  PluginInspection out;
  out.PluginID = PluginID(target.Name);

  auto user_settings = UserSettingsPath();
  if (!user_settings) return std::unexpected(user_settings.error());
  auto marketplace = MarketplaceDir();
  if (!marketplace) return std::unexpected(marketplace.error());
  auto decl = internal::ReadMarketplaceDeclaration(*user_settings, *marketplace);
  if (!decl) return std::unexpected(decl.error());
  out.MarketplaceDeclared = decl->Declared;
  out.MarketplacePathCurrent = decl->Current;

  auto ledger = LedgerPath();
  if (!ledger) return std::unexpected(ledger.error());
  auto install_path = internal::LedgerInstallPathFor(*ledger, target);
  if (!install_path) return std::unexpected(install_path.error());
  if (*install_path) {
    out.LedgerRecorded = true;
    out.InstallPath = **install_path;
    std::error_code ec;
    out.InstallPathExists = !out.InstallPath.empty() && fs::is_directory(out.InstallPath, ec);
  }

  auto scope_settings = SettingsPath(target);
  if (!scope_settings) return std::unexpected(scope_settings.error());
  auto enabled = PluginEnabled(*scope_settings, out.PluginID);
  if (!enabled) return std::unexpected(enabled.error());
  out.EnabledDeclared = enabled->Present;
  out.Enabled = enabled->Value;
  return out;
}

}  // namespace hivekit::claudeplugin
