/*
 * Loads the C library by name and looks up functions in it, first from eight threads at once and
 * then with names that do not exist. The threads must all get one address, and failures must say
 * which library or symbol was missing.
 */
#include "platform/dynlib.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace hivekit::platform {
namespace {

using ::testing::HasSubstr;

TEST(DynLibTest, ResolvesFunctionsOnceFromManyThreads) {
  DynLib libc("libc.so.6");
  std::vector<void*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed.
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      auto fn = libc.Function<decltype(::strlen)>("strlen");
      seen[i] = fn ? reinterpret_cast<void*>(*fn) : nullptr;
    });
  for (auto& t : threads) t.join();
  // Checked first, because eight failed lookups would also be equal.
  ASSERT_NE(seen[0], nullptr);
  EXPECT_THAT(seen, ::testing::Each(seen[0]));
  EXPECT_EQ((*libc.Function<decltype(::strlen)>("strlen"))("four"), 4u);
}

TEST(DynLibTest, ExplainsWhatIsMissing) {
  DynLib missing("libhivekit-missing.so.7");
  auto first = missing.Load();
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().message(), HasSubstr("load libhivekit-missing.so.7: "));
  EXPECT_THAT(first.error().message(), HasSubstr("cannot open shared object file"));
  // A symbol lookup in a library that failed to load repeats the load error.
  auto again = missing.Symbol("anything");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), first.error().message());

  DynLib libc("libc.so.6");
  auto sym = libc.Symbol("hivekit_no_such_symbol");
  ASSERT_FALSE(sym);
  EXPECT_THAT(sym.error().message(), HasSubstr("load libc.so.6: symbol hivekit_no_such_symbol: "));
}

}  // namespace
}  // namespace hivekit::platform
