// Whether the machine is connected through Wi-Fi and whether through a cellular link, for the
// "network" member of every tracking message's context. Nothing is cached: each call asks the
// system anew, blocking the calling thread for two short system queries.
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/network_interfaces.h"

namespace oak::core::analytics {

struct NetworkInfo {
  // At least one active interface is a cellular (WWAN) link.
  bool cellular = false;
  // At least one active interface is a Wi-Fi link.
  bool wifi = false;

  friend bool operator==(const NetworkInfo&, const NetworkInfo&) = default;
};

// Both flags from the system's interface lists. Never fails: when the address list cannot be
// read, both flags are false, and an interface list that cannot be read counts as empty.
NetworkInfo network_info();

// {"cellular": …, "wifi": …}.
nlohmann::json network_context_value(const NetworkInfo& info);
// The same for network_info() asked now.
nlohmann::json network_context_value();

// The rules behind network_info, on plain values.

// The flags from the two lists as the probes answered: both false when the address list is
// missing or has no active address; a missing interface list counts as empty.
NetworkInfo network_info_from(
    const std::expected<std::vector<platform::InterfaceAddress>, int>& addresses,
    const std::expected<std::vector<platform::NetworkInterface>, int>& interfaces);

// Whether an address makes its interface active: IPv4 outside 127.0.0.0/8 and 169.254.0.0/16,
// IPv6 other than ::1 and not starting with the bytes fe 80. Other families never do.
bool is_active_address(const platform::InterfaceAddress& address);

// The names of the interfaces that carry at least one active address.
std::set<std::string> active_interface_names(
    const std::vector<platform::InterfaceAddress>& addresses);

// Walks `interfaces` in order and sets `wifi` for an active one whose type contains "IEEE80211",
// "Wi-Fi" or "AirPort", `cellular` for one whose type contains "WWAN" or "Cellular"
// (case-sensitive), and stops as soon as both are set. An interface whose name is empty or not
// in `active` is skipped.
NetworkInfo classify_interfaces(const std::set<std::string>& active,
                                const std::vector<platform::NetworkInterface>& interfaces);

}  // namespace oak::core::analytics
