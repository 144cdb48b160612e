// libFuzzer target for archive unpacking: any byte string must be either
// extracted inside the target folder or refused, never crash, never write
// outside the target, and never leave a link behind.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "tarx/tarx.hpp"

namespace fs = std::filesystem;

namespace {

// A private scratch folder per fuzzing process; the target sits two levels
// down so that an escape by "../" lands somewhere we can see.
const fs::path& Scratch() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "hivekit-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) abort();
    return fs::path(tmpl);
  }();
  return dir;
}

[[noreturn]] void Finding(const char* what, const fs::path& where) {
  fprintf(stderr, "unpack fuzz: %s: %s\n", what, where.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path outer = Scratch() / "a" / "b";
  const fs::path target = outer / "target";
  (void)hivekit::tarx::UnpackBytes(std::string_view(reinterpret_cast<const char*>(data), size),
                                   target);

  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(Scratch(), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (it->is_symlink()) Finding("link left behind", p);
    const bool on_the_way = p == Scratch() / "a" || p == outer;
    const auto rel = p.lexically_relative(target);
    if (!on_the_way && (rel.empty() || *rel.begin() == "..")) Finding("written outside target", p);
  }
  fs::remove_all(target, ec);
  return 0;
}
