#include <string>
#include <vector>

#include "base/strings.hpp"
#include "platform/browser.hpp"
#include "platform/spawn.hpp"

namespace hivekit::platform {

Status OpenBrowser(std::string_view url) {
  std::vector<std::string> programs;
  for (const auto& p : Split(Getenv("BROWSER"), ':'))
    if (!TrimSpace(p).empty()) programs.emplace_back(TrimSpace(p));
  if (programs.empty()) programs.emplace_back("xdg-open");

  Error last;
  for (const auto& program : programs) {
    auto path = LookPath(program);
    if (!path) {
      last = path.error();
      continue;
    }
    auto started = SpawnDetached(*path, {program, std::string(url)});
    if (started) return {};
    last = started.error();
  }
  return Fail(last);
}

}  // namespace hivekit::platform
