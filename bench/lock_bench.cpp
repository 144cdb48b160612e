// ReadLock, WriteLock and the two quick readers (the listing, and the names
// for shell completion) of a user lock file with 10,000 resources, the size a
// long-lived device reaches.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/strings.hpp"
#include "lock/lock.hpp"

namespace {

namespace fs = std::filesystem;
using namespace hivekit;

// Builds the same n entries every time, so runs are comparable. Every third entry, from 0 on, is
// an "mcp" one and also carries server names, one of them with characters a JSON writer may treat
// specially.
model::LockFile MakeLock(int n) {
  model::LockFile lf;
  for (int i = 0; i < n; ++i) {
    model::LockEntry e;
    e.Type = i % 3 == 0 ? "mcp" : "skill";
    e.Version = Sprintf("1.%d.0", i % 50);
    e.Source = {"github", Sprintf("team/res-%05d", i), "", Sprintf("skills/res-%05d", i), "main"};
    e.Integrity = "sha256-0123456789abcdef";
    e.Installations.push_back({"claude-code", "symlink", "user", "", false, "", "", {}});
    e.Installations.push_back({"cursor", "copy", "user", "project", i % 7 == 0, "", "", {"a"}});
    e.InstalledAt = "2025-03-04T05:06:07.089Z";
    e.UpdatedAt = "2025-03-04T05:06:07.089Z";
    if (e.Type == "mcp") e.McpServerNames = {Sprintf("srv-%d", i), "helper <&>"};
    // Keys go in out of numeric order: with n = 10,000 the first three are 0, 7919 and 5838. 7919
    // is prime and does not divide n, so no key repeats, and the counts of 10,000 checked below
    // depend on that. The largest product, about 79 million, fits an int.
    lf.Resources.emplace(Sprintf("resource-%05d", (i * 7919) % n), std::move(e));
  }
  return lf;
}

// One folder per run holding the 10,000-resource file; removed at exit.
class LockFiles {
 public:
  LockFiles() {
    // mkdtemp replaces the X's in place, so it needs a writable buffer, which holds the real
    // folder name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "hivekit-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    if (!lock::WriteLock(in(), MakeLock(10'000))) std::abort();
  }
  ~LockFiles() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the process.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path in() const { return dir_ / "lock.json"; }
  fs::path out() const { return dir_ / "out.json"; }

 private:
  fs::path dir_;
};

// The first call builds the folder and its input file. Each benchmark calls this before its loop,
// so that cost is never timed.
const LockFiles& Files() {
  static LockFiles files;
  return files;
}

void BM_ReadLock10k(benchmark::State& state) {
  const auto& files = Files();
  for (auto _ : state) {
    auto lf = lock::ReadLock(files.in());
    if (!lf) state.SkipWithError(lf.error().message().c_str());
    benchmark::DoNotOptimize(lf);
  }
}
BENCHMARK(BM_ReadLock10k)->Unit(benchmark::kMillisecond);

void BM_ListLock10k(benchmark::State& state) {
  const auto& files = Files();
  for (auto _ : state) {
    size_t rows = 0;
    // The second callback discards the rows counted so far: 4,000 rows, a reset and then 10,000
    // more still end at 10,000.
    auto listed = lock::ListLock(
        files.in(), [&](const model::LockListingRow&) { ++rows; }, [&] { rows = 0; });
    if (!listed || rows != 10'000) state.SkipWithError("listing failed");
  }
}
BENCHMARK(BM_ListLock10k)->Unit(benchmark::kMillisecond);

void BM_ListLockNames10k(benchmark::State& state) {
  const auto& files = Files();
  for (auto _ : state) {
    auto names = lock::ListLockNames(files.in());
    if (!names || names->size() != 10'000) state.SkipWithError("names failed");
    benchmark::DoNotOptimize(names);
  }
}
BENCHMARK(BM_ListLockNames10k)->Unit(benchmark::kMillisecond);

void BM_WriteLock10k(benchmark::State& state) {
  const auto& files = Files();
  // Reading once ahead of the loop leaves only the write to be timed. Output goes to a separate
  // file, so the input the other benchmarks share stays as it was.
  auto lf = lock::ReadLock(files.in());
  if (!lf) {
    state.SkipWithError(lf.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    if (!lock::WriteLock(files.out(), *lf)) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_WriteLock10k)->Unit(benchmark::kMillisecond);

void BM_ReadWriteLock10k(benchmark::State& state) {
  const auto& files = Files();
  for (auto _ : state) {
    auto lf = lock::ReadLock(files.in());
    // The || stops at a failed read, so *lf is reached only when it holds a value.
    if (!lf || !lock::WriteLock(files.out(), *lf)) state.SkipWithError("read or write failed");
  }
}
BENCHMARK(BM_ReadWriteLock10k)->Unit(benchmark::kMillisecond);

}  // namespace
