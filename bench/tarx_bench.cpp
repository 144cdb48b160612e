// Archive work on the sizes the registry sees at its largest: unpacking a zip of
// about 50 MB holding 2,000 files, and the integrity string of 100 MB.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tarx/tarx.hpp"

namespace {

namespace fs = std::filesystem;

// One folder per run for the inputs and outputs; removed at exit.
class Workspace {
 public:
  Workspace() {
    // The string's own buffer is the template mkdtemp rewrites, so tmpl names the created folder
    // once the call succeeds.
    std::string tmpl = (fs::temp_directory_path() / "hivekit-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
  }
  ~Workspace() {
    // Errors land in ec and are ignored, since a destructor must not throw.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// Created on first use and shared by the zip and the big file, so both live in one folder that
// goes away at normal exit.
Workspace& Work() {
  static Workspace work;
  return work;
}

// Text that compresses the way real package files barely do: random bytes in
// base64, broken into lines of 100.
std::string RandomText(std::mt19937_64& rng, size_t raw_bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every three bytes, one newline per 100 characters (75 raw bytes), and 4
  // for rounding up the last group. For 25,000 bytes this reserves 33,670, and the loop writes
  // 33,336 characters plus 333 newlines, 33,669 in all.
  out.reserve(raw_bytes * 4 / 3 + raw_bytes / 75 + 4);
  size_t column = 0;
  for (size_t i = 0; i < raw_bytes; i += 3) {
    // One draw serves a whole group: its low 24 bits give four characters of 6 bits each, and the
    // rest are dropped. With 6 random bits in every 8-bit character, compression can save only
    // about a quarter.
    std::uint64_t bits = rng();
    for (int k = 0; k < 4; ++k, bits >>= 6) {
      out.push_back(kAlphabet[bits & 63]);
      if (++column == 100) out.push_back('\n'), column = 0;
    }
  }
  return out;
}

// The zip of a package with 20 folders of 100 files of about 33 kB, made once.
const fs::path& FiftyMegabyteZip() {
  static const fs::path zip = [] {
    // The fixed seed gives the same file contents on every run. The 2,000 texts come to about 67
    // MB, which shrinks to roughly 50 MB when packed.
    std::mt19937_64 rng(42);
    const fs::path pkg = Work().dir() / "pkg";
    for (int d = 1; d <= 20; ++d) {
      const fs::path folder = pkg / "skills" / ("d" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 1; f <= 100; ++f)
        std::ofstream(folder / ("f" + std::to_string(f) + ".txt"), std::ios::binary)
            << RandomText(rng, 25000);
    }
    auto packed = hivekit::tarx::PackZip(pkg);
    if (!packed) std::abort();
    const fs::path out = Work().dir() / "pkg.zip";
    // The temporary stream closes at the end of this statement, so the zip is fully written before
    // its path is handed out.
    std::ofstream(out, std::ios::binary) << packed->Bytes;
    fs::remove_all(pkg);
    return out;
  }();
  return zip;
}

const std::string& HundredMegabytes() {
  static const std::string data = [] {
    std::mt19937_64 rng(7);
    std::string s(100'000'000, '\0');
    // Fills whole 8-byte words. The size is a multiple of 8, so 12,500,000 draws cover it with no
    // zero tail.
    for (size_t i = 0; i + 8 <= s.size(); i += 8) {
      std::uint64_t v = rng();
      std::memcpy(s.data() + i, &v, 8);
    }
    return s;
  }();
  return data;
}

void BM_UnpackZip2000Files(benchmark::State& state) {
  const fs::path& zip = FiftyMegabyteZip();
  const fs::path out = Work().dir() / "out";
  for (auto _ : state) {
    // Clearing the previous output is kept off the clock, and each unpack starts without an
    // existing target folder.
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
    if (auto st = hivekit::tarx::UnpackFile(zip, out); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  // The rate counts the zip's compressed bytes, not the larger unpacked text.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(zip)));
  fs::remove_all(out);
}
BENCHMARK(BM_UnpackZip2000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Integrity100MB(benchmark::State& state) {
  const std::string& data = HundredMegabytes();
  for (auto _ : state) benchmark::DoNotOptimize(hivekit::tarx::Integrity(data));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Integrity100MB)->Unit(benchmark::kMillisecond);

void BM_IntegrityOfFile100MB(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count; the file is written only once.
  static const fs::path file = [] {
    const fs::path p = Work().dir() / "big.bin";
    std::ofstream(p, std::ios::binary) << HundredMegabytes();
    return p;
  }();
  for (auto _ : state) {
    auto r = hivekit::tarx::IntegrityOfFile(file);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(*r);
  }
  // Must match the length of the data written to the file, or the reported rate is wrong.
  state.SetBytesProcessed(state.iterations() * 100'000'000);
}
// Wall-clock time includes waiting on the disk, which CPU time would miss.
BENCHMARK(BM_IntegrityOfFile100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
