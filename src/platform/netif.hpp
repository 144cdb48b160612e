// The machine's network interfaces and their addresses, as the system lists
// them; which one is "the LAN address" is decided above this layer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace hivekit::platform {

// One address of one interface. An interface with several addresses appears
// once per address, in the system's order.
struct InterfaceAddress {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  bool IPv6 = false;
  // IPv4: the first 4 bytes; IPv6: all 16.
  std::array<std::uint8_t, 16> Bytes{};
};

// Every IPv4 and IPv6 address of every interface. Error: "getifaddrs: ...".
Result<std::vector<InterfaceAddress>> InterfaceAddresses();

}  // namespace hivekit::platform
