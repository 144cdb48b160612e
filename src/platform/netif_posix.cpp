/*
 * Walks the list from getifaddrs and copies its IPv4 and IPv6 entries into values that own their
 * data, so the system's list can be freed before returning.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "platform/netif.hpp"
#include "platform/syserror.hpp"

namespace hivekit::platform {

Result<std::vector<InterfaceAddress>> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Wrap("getifaddrs", SysError(errno));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address is still listed, with a null pointer here.
    if (it->ifa_addr == nullptr) continue;
    InterfaceAddress a;
    a.Name = it->ifa_name ? it->ifa_name : "";
    a.Up = (it->ifa_flags & IFF_UP) != 0;
    a.Loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      std::memcpy(a.Bytes.data(), &in->sin_addr, 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      a.IPv6 = true;
      std::memcpy(a.Bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace hivekit::platform
