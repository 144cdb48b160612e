/*
 * Tries the candidate programs in order until one starts, keeping just the latest failure to
 * report if none does.
 */
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "platform/browser.hpp"
#include "platform/spawn.hpp"

namespace hivekit::platform {

Status OpenBrowser(std::string_view url) {
  std::vector<std::string> programs;
  // Blank pieces are dropped, so "a::b" gives two candidates and " : " gives none.
  for (const auto& p : Split(Getenv("BROWSER"), ':'))
    if (!TrimSpace(p).empty()) programs.emplace_back(TrimSpace(p));
  // Taken before the fallback is added, because the list is never empty afterwards.
  const bool chosen = !programs.empty();
  if (!chosen) programs.emplace_back("xdg-open");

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
  // If the first program is missing but the last fails otherwise, the last one's error is returned
  // unchanged.
  if (const MissingProgram* missing = AsMissingProgram(last)) {
    std::string advice = chosen ? ",请检查环境变量 BROWSER"
                                : "(不在 PATH 中),请安装 xdg-utils,或用环境变量 BROWSER 指定浏览器";
    return Fail(Error("未找到程序 " + missing->Name + advice, *missing));
  }
  return Fail(last);
}

}  // namespace hivekit::platform
