#include "platform/netif.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace hivekit::platform {
namespace {

// Every Linux machine, container or not, has its loopback interface up.
TEST(InterfaceAddressesTest, ListsTheLoopbackAddress) {
  auto list = InterfaceAddresses();
  ASSERT_TRUE(list) << list.error().message();
  const bool loopback = std::ranges::any_of(*list, [](const InterfaceAddress& a) {
    return a.Up && a.Loopback && !a.IPv6 && a.Bytes[0] == 127 && a.Bytes[1] == 0 &&
           a.Bytes[2] == 0 && a.Bytes[3] == 1;
  });
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace hivekit::platform
