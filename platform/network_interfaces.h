// The machine's network interfaces: the addresses they carry and what kind of link each one is.
// Every call asks the system anew and may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace oak::platform {

enum class AddressFamily : std::uint8_t { Other, Ipv4, Ipv6 };

// One entry of the interface-address list. An entry without an address, or with an address of
// a family other than IPv4 and IPv6 (link-layer entries, for example), has the family Other.
struct InterfaceAddress {
  // The interface that carries the address (for a labelled address, the interface, not the
  // label).
  std::string interface_name;
  AddressFamily family = AddressFamily::Other;
  // The address in network byte order: the first 4 bytes for IPv4, all 16 for IPv6, zeros for
  // Other.
  std::array<std::uint8_t, 16> bytes{};

  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

// Every address of every interface, in the system's order. Fails with the errno code.
std::expected<std::vector<InterfaceAddress>, int> interface_addresses();

// The kind of link of an interface, as a type text.
inline constexpr std::string_view INTERFACE_TYPE_WIFI = "IEEE80211";
inline constexpr std::string_view INTERFACE_TYPE_WWAN = "WWAN";
inline constexpr std::string_view INTERFACE_TYPE_ETHERNET = "Ethernet";

struct NetworkInterface {
  std::string name;
  // INTERFACE_TYPE_WIFI, INTERFACE_TYPE_WWAN, INTERFACE_TYPE_ETHERNET, or empty for any other
  // link (loopback, tunnels, ...).
  std::string type;

  friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

inline constexpr std::string_view SYSFS_NET_ROOT = "/sys/class/net";

// The interfaces in the system's index order, each with its type text read below `sysfs_root`.
// Fails with the errno code when the interface list cannot be obtained.
std::expected<std::vector<NetworkInterface>, int> network_interfaces(
    std::string_view sysfs_root = SYSFS_NET_ROOT);

}  // namespace oak::platform
