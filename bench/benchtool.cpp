// A thin driver over the library so scripts/bench can time our code and a
// standard tool on the same input with hyperfine, in the same run.
//
//   benchtool genlock N OUT      write a lock file with N resources
//   benchtool lockrw IN OUT      ReadLock IN, WriteLock OUT
//   benchtool unpack ARCHIVE DIR Unpack ARCHIVE into DIR
//   benchtool integrity FILE     print the integrity string of FILE
#include <cstdio>
#include <string>
#include <string_view>

#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "lock/lock.hpp"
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
  std::fprintf(stderr, "usage: benchtool genlock N OUT | lockrw IN OUT | unpack ARCHIVE DIR | integrity FILE\n");
  return 2;
}
