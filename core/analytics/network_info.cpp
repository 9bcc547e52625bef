/*
 * Reduces two system lists to a Wi-Fi and a cellular flag. The address list yields the names of
 * interfaces with an active address, and the interface list is then filtered by those names, so
 * the name is the only link between the two. network_info queries the system and hands both
 * answers to network_info_from, which works on plain values and treats a failed query like an
 * empty list.
 */
#include "core/analytics/network_info.h"

#include <array>

namespace oak::core::analytics {
namespace {

bool contains_any(std::string_view type, std::initializer_list<std::string_view> needles) {
  for (const std::string_view needle : needles) {
    if (type.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool is_active_address(const platform::InterfaceAddress& address) {
  const auto& bytes = address.bytes;
  switch (address.family) {
    case platform::AddressFamily::Ipv4:
      return bytes[0] != 127 && !(bytes[0] == 169 && bytes[1] == 254);
    case platform::AddressFamily::Ipv6: {
      constexpr std::array<std::uint8_t, 16> LOOPBACK{0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 1};
      return bytes != LOOPBACK && !(bytes[0] == 0xfe && bytes[1] == 0x80);
    }
    case platform::AddressFamily::Other:
      return false;
  }
  // Reached only by a value outside the three enumerators.
  return false;
}

std::set<std::string> active_interface_names(
    const std::vector<platform::InterfaceAddress>& addresses) {
  std::set<std::string> names;
  for (const auto& address : addresses) {
    if (is_active_address(address)) names.insert(address.interface_name);
  }
  return names;
}

NetworkInfo classify_interfaces(const std::set<std::string>& active,
                                const std::vector<platform::NetworkInterface>& interfaces) {
  NetworkInfo info;
  for (const auto& interface : interfaces) {
    if (interface.name.empty() || !active.contains(interface.name)) continue;
    if (contains_any(interface.type, {"IEEE80211", "Wi-Fi", "AirPort"})) info.wifi = true;
    // Not an else branch: a type such as IEEE80211/WWAN sets both flags.
    if (contains_any(interface.type, {"WWAN", "Cellular"})) info.cellular = true;
    if (info.wifi && info.cellular) break;
  }
  return info;
}

NetworkInfo network_info_from(
    const std::expected<std::vector<platform::InterfaceAddress>, int>& addresses,
    const std::expected<std::vector<platform::NetworkInterface>, int>& interfaces) {
  if (!addresses) return {};
  const std::set<std::string> active = active_interface_names(*addresses);
  if (active.empty() || !interfaces) return {};
  return classify_interfaces(active, *interfaces);
}

NetworkInfo network_info() {
  const auto addresses = platform::interface_addresses();
  // Without an active address there is nothing to classify; skip the second query.
  if (!addresses || active_interface_names(*addresses).empty()) return {};
  return network_info_from(addresses, platform::network_interfaces());
}

nlohmann::json network_context_value(const NetworkInfo& info) {
  // A list of pairs that each start with a string becomes a JSON object, not an array.
  return nlohmann::json{{"cellular", info.cellular}, {"wifi", info.wifi}};
}

nlohmann::json network_context_value() { return network_context_value(network_info()); }

}  // namespace oak::core::analytics
