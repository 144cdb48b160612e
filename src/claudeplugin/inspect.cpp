// The read-only view of one plugin installation that `doctor` reports on.
#include <system_error>

#include "claudeplugin/claudeplugin.hpp"
#include "claudeplugin/internal.hpp"

namespace hivekit::claudeplugin {

namespace fs = std::filesystem;

// A failure in any of the lookups ends the inspection with that error, so a caller never gets a
// partly filled result. Absent data is different: it leaves the matching flags false.
Result<PluginInspection> Inspect(const Target& target) {
  PluginInspection out;
  out.PluginID = PluginID(target.Name);

  HK_TRY_ASSIGN(auto user_settings, UserSettingsPath());
  HK_TRY_ASSIGN(auto marketplace, MarketplaceDir());
  // The declaration is looked up in the user settings whatever the target's scope, while the
  // enabled switch further down comes from the settings of that scope.
  HK_TRY_ASSIGN(auto decl, internal::ReadMarketplaceDeclaration(user_settings, marketplace));
  out.MarketplaceDeclared = decl.Declared;
  out.MarketplacePathCurrent = decl.Current;

  HK_TRY_ASSIGN(auto ledger, LedgerPath());
  HK_TRY_ASSIGN(auto install_path, internal::LedgerInstallPathFor(ledger, target));
  if (install_path) {
    out.LedgerRecorded = true;
    out.InstallPath = *install_path;
    std::error_code ec;
    // A record with an empty path counts as recorded but not existing. The error code overload
    // keeps an unreadable folder from throwing; it reads as missing.
    out.InstallPathExists = !out.InstallPath.empty() && fs::is_directory(out.InstallPath, ec);
  }

  HK_TRY_ASSIGN(auto scope_settings, SettingsPath(target));
  HK_TRY_ASSIGN(auto enabled, PluginEnabled(scope_settings, out.PluginID));
  out.EnabledDeclared = enabled.Present;
  out.Enabled = enabled.Value;
  return out;
}

}  // namespace hivekit::claudeplugin
