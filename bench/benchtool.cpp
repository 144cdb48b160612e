// A thin driver over the library so scripts/bench can time our code and a
// standard tool on the same input with hyperfine, in the same run.
//
//   benchtool genlock N OUT      write a lock file with N resources
//   benchtool lockrw IN OUT      ReadLock IN, WriteLock OUT
//   benchtool unpack ARCHIVE DIR Unpack ARCHIVE into DIR
//   benchtool integrity FILE     print the integrity string of FILE
//   benchtool publish URL TOKEN DIR NAME VERSION
//                                publish folder DIR as skill NAME@VERSION
//   benchtool fetch URL TOKEN NAME VERSION
//                                download, check and unpack NAME@VERSION into the cache
#include <cstdio>
#include <string>
#include <string_view>

#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "lock/lock.hpp"
#include "registry/registry.hpp"
#include "tarx/tarx.hpp"

namespace {

using namespace hivekit;

int Report(const Error& e) {
  std::fprintf(stderr, "benchtool: %s\n", e.message().c_str());
  return 1;
}

int GenLock(int n, const char* out) {
  model::LockFile lf;
  std::string now = NowRFC3339Milli();
  for (int i = 0; i < n; ++i) {
    model::LockEntry e;
    e.Type = i % 3 == 0 ? "mcp" : "skill";
    e.Version = Sprintf("1.%d.0", i % 50);
    e.Source = {"git", "", Sprintf("https://git.example.com/team/res-%05d.git", i), "", "main"};
    e.Integrity = "sha256-0123456789abcdef";
    e.Installations.push_back({"claude-code", "symlink", "user", "", false, "", "", {}});
    e.Installations.push_back({"codex", "copy", "user", "project", i % 7 == 0, "", "", {}});
    e.InstalledAt = now;
    e.UpdatedAt = now;
    if (e.Type == "mcp") e.McpServerNames = {Sprintf("srv-%d", i), "helper <&>"};
    lf.Resources.emplace(Sprintf("resource-%05d", (i * 7919) % n), std::move(e));
  }
  auto st = lock::WriteLock(out, lf);
  return st ? 0 : Report(st.error());
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "genlock" && argc == 4) return GenLock(std::stoi(argv[2]), argv[3]);
  if (cmd == "lockrw" && argc == 4) {
    auto lf = lock::ReadLock(argv[2]);
    if (!lf) return Report(lf.error());
    auto st = lock::WriteLock(argv[3], *lf);
    return st ? 0 : Report(st.error());
  }
  if (cmd == "unpack" && argc == 4) {
    auto st = tarx::UnpackFile(argv[2], argv[3]);
    return st ? 0 : Report(st.error());
  }
  if (cmd == "integrity" && argc == 3) {
    auto r = tarx::IntegrityOfFile(argv[2]);
    if (!r) return Report(r.error());
    std::puts(r->c_str());
    return 0;
  }
  if (cmd == "publish" && argc == 7) {
    auto provider = registry::NewServerProvider(argv[2], argv[3]);
    registry::LocalPackage pkg{argv[4], {}, "skill", {}};
    pkg.PluginJson.Name = argv[5];
    pkg.PluginJson.Version = argv[6];
    pkg.PluginJson.Description = "benchmark package";
    auto r = provider.Publish(Context(), pkg, {});
    return r ? 0 : Report(r.error());
  }
  if (cmd == "fetch" && argc == 6) {
    auto provider = registry::NewServerProvider(argv[2], argv[3]);
    model::MarketplaceEntry entry;
    entry.Name = argv[4];
    entry.Version = argv[5];
    auto r = provider.FetchResource(Context(), entry, {});
    return r ? 0 : Report(r.error());
  }
  std::fprintf(stderr,
               "usage: benchtool genlock N OUT | lockrw IN OUT | unpack ARCHIVE DIR | integrity "
               "FILE | publish URL TOKEN DIR NAME VERSION | fetch URL TOKEN NAME VERSION\n");
  return 2;
}
