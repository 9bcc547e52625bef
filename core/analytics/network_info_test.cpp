/*
 * Tests the connection flags from the smallest rule upwards: single addresses, then interface
 * names, then link types, then the combination with failed probes. These use entries built by
 * address and other and do not depend on the machine's network. The tests with real probes cannot
 * know the machine's interfaces, so they compare against the same address list or check only the
 * shape of the result.
 */
#include "core/analytics/network_info.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"

namespace oak::core::analytics {
namespace {

using platform::AddressFamily;
using platform::InterfaceAddress;
using platform::NetworkInterface;

// An address entry from its text form.
InterfaceAddress address(std::string name, const char* text) {
  // The family keeps its default until a parse succeeds; other relies on that default being
  // neither IPv4 nor IPv6.
  InterfaceAddress entry{.interface_name = std::move(name)};
  // inet_pton returns 1 only when the text fits the family, so ::1 fails here and is tried as IPv6
  // next. It writes 4 or 16 bytes in network order, the layout that is_active_address reads.
  if (inet_pton(AF_INET, text, entry.bytes.data()) == 1) {
    entry.family = AddressFamily::Ipv4;
  } else if (inet_pton(AF_INET6, text, entry.bytes.data()) == 1) {
    entry.family = AddressFamily::Ipv6;
  } else {
    // Non-fatal, because the fatal assertions can only be used in functions that return void.
    ADD_FAILURE() << "not an address: " << text;
  }
  return entry;
}

// A link-layer entry, or one without an address.
InterfaceAddress other(std::string name) { return {.interface_name = std::move(name)}; }

TEST(NetworkInfo, ActiveAddressRules) {
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.20", true},
      {"10.0.0.1", true},
      {"8.8.8.8", true},
      {"0.0.0.0", true},
      {"126.255.255.255", true},
      {"128.0.0.1", true},
      {"169.253.1.1", true},
      {"169.255.0.1", true},
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"169.254.0.1", false},
      {"169.254.255.255", false},
      {"2001:db8::1", true},
      {"fd00::2", true},
      {"::", true},
      {"::2", true},
      {"fe81::1", true},
      {"fec0::1", true},
      {"::ffff:127.0.0.1", true},
      {"::1", false},
      {"fe80::1", false},
      {"fe80::fc:ff:fe00:1", false},
  };
  for (const auto& [text, active] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_active_address(address("en0", text)), active);
  }
  // An entry without an IP address never makes its interface active.
  EXPECT_FALSE(is_active_address(other("en0")));
}

TEST(NetworkInfo, ActiveInterfaceNames) {
  // One active address is enough, wherever it stands: en1 starts with a link-local entry but has
  // three active ones, and its name still comes out once. en0 has only a link-layer entry and two
  // link-local addresses, so it drops out, as do lo0, utun0 and bridge0.
  const std::vector<InterfaceAddress> addresses = {
      address("lo0", "127.0.0.1"),
      address("lo0", "::1"),
      other("en0"),
      address("en0", "169.254.3.4"),
      address("en0", "fe80::1"),
      address("en1", "fe80::2"),
      address("en1", "192.168.0.7"),
      address("en1", "2001:db8::7"),
      address("utun0", "fe80::9"),
      address("pdp_ip0", "2a01:598::1"),
      other("bridge0"),
      address("en1", "192.168.0.8"),
  };
  EXPECT_EQ(active_interface_names(addresses), (std::set<std::string>{"en1", "pdp_ip0"}));
  EXPECT_TRUE(active_interface_names({}).empty());
}

TEST(NetworkInfo, InterfaceClassification) {
  // Shared by all rows. The names en9 and EN0, and en0 with a trailing space, are absent from it,
  // which is what the rows about inactive and inexact names depend on.
  const std::set<std::string> active = {"en0", "en1", "en2", "pdp_ip0", "wwan0"};
  const struct {
    const char* name;
    std::vector<NetworkInterface> interfaces;
    // Positional values follow the field order, cellular first: {false, true} means Wi-Fi only.
    NetworkInfo expected;
  } cases[] = {
      {"no interfaces", {}, {false, false}},
      {"wired only", {{"en2", "Ethernet"}, {"en1", "Bond"}}, {false, false}},
      {"Wi-Fi", {{"en0", "IEEE80211"}}, {.cellular = false, .wifi = true}},
      {"other Wi-Fi names", {{"en1", "AirPort"}, {"en2", "Wi-Fi (5 GHz)"}}, {false, true}},
      {"cellular", {{"pdp_ip0", "WWAN"}}, {.cellular = true, .wifi = false}},
      {"cellular by substring", {{"wwan0", "Cellular modem"}}, {true, false}},
      {"both", {{"en2", "Ethernet"}, {"en0", "IEEE80211"}, {"wwan0", "WWAN"}}, {true, true}},
      {"one type saying both", {{"en0", "IEEE80211/WWAN"}}, {true, true}},
      {"inactive Wi-Fi does not count", {{"en9", "IEEE80211"}, {"wwan0", "WWAN"}}, {true, false}},
      {"names compare exactly", {{"EN0", "IEEE80211"}, {"en0 ", "IEEE80211"}}, {false, false}},
      {"types compare case-sensitively",
       {{"en0", "ieee80211"}, {"en1", "wi-fi"}, {"wwan0", "wwan"}, {"pdp_ip0", "cellular"}},
       {false, false}},
      {"no name or no type", {{"", "IEEE80211"}, {"en0", ""}}, {false, false}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(classify_interfaces(active, row.interfaces), row.expected);
  }
  // Nothing is active: whatever the types say, neither flag is set.
  EXPECT_EQ(classify_interfaces({}, {{"en0", "IEEE80211"}, {"wwan0", "WWAN"}}), NetworkInfo{});
}

TEST(NetworkInfo, ProbeFailuresGiveBothFalse) {
  const std::vector<InterfaceAddress> wifi_address = {address("en0", "192.168.1.20")};
  const std::vector<NetworkInterface> wifi_interface = {{"en0", "IEEE80211"}};
  const int failed = EIO;
  // The working pair comes first: it shows that these inputs do set the Wi-Fi flag, so the false
  // results below stem from the failed list alone.
  EXPECT_EQ(network_info_from(wifi_address, wifi_interface), (NetworkInfo{false, true}));
  EXPECT_EQ(network_info_from(std::unexpected(failed), wifi_interface), NetworkInfo{});
  EXPECT_EQ(network_info_from(wifi_address, std::unexpected(failed)), NetworkInfo{});
  // Only loopback, link-local and a link-layer entry on a Wi-Fi interface.
  const std::vector<InterfaceAddress> inactive = {address("lo0", "127.0.0.1"),
                                                  address("lo0", "::1"),
                                                  address("en0", "169.254.7.7"), other("en0")};
  // en0 is a Wi-Fi link here, but its only IP address is link-local, so the interface is never
  // classified.
  EXPECT_EQ(network_info_from(inactive, wifi_interface), NetworkInfo{});
}

// The machine's real addresses and interface list, with link types from a fake sysfs tree in
// which every interface is a Wi-Fi link: the flag follows whether any non-loopback interface
// carries an active address.
TEST(NetworkInfo, RealInterfacesWithFakeLinkTypes) {
  oak::testing::TempDir root;
  const auto real = platform::network_interfaces();
  ASSERT_TRUE(real.has_value()) << errno_text(real.error());
  for (const auto& interface : *real) {
    // The division binds before the addition: for an interface eth0 this creates eth0/wireless
    // under the temporary root. The folders must exist before network_interfaces reads that root
    // below.
    std::filesystem::create_directories(root / interface.name + "/wireless");
  }
  const auto addresses = platform::interface_addresses();
  ASSERT_TRUE(addresses.has_value()) << errno_text(addresses.error());
  // Computed from the same address list that is passed on below, so an address that changes during
  // the test cannot separate expectation from result, and a machine without a network passes too.
  const bool any_active = !active_interface_names(*addresses).empty();
  EXPECT_EQ(network_info_from(addresses, platform::network_interfaces(root.path())),
            (NetworkInfo{.cellular = false, .wifi = any_active}));
}

TEST(NetworkInfo, ContextValue) {
  // Each pair gives cellular first, then wifi. The text has the same order because JSON object
  // keys are sorted.
  const std::pair<NetworkInfo, const char*> cases[] = {
      {{false, false}, R"({"cellular":false,"wifi":false})"},
      {{true, false}, R"({"cellular":true,"wifi":false})"},
      {{false, true}, R"({"cellular":false,"wifi":true})"},
      {{true, true}, R"({"cellular":true,"wifi":true})"},
  };
  for (const auto& [info, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(network_context_value(info).dump(), text);
  }
}

TEST(NetworkInfo, RealProbe) {
  // Cleared first, since the test also requires that a normal probe logs nothing.
  oak::testing::log_recorder().clear();
  const nlohmann::json value = network_context_value();
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value.size(), 2u);
  // The values depend on the machine, so only their type is checked.
  EXPECT_TRUE(value.at("cellular").is_boolean());
  EXPECT_TRUE(value.at("wifi").is_boolean());
  EXPECT_TRUE(oak::testing::log_recorder().lines().empty());

  // Loopback never makes its interface active, whatever the machine is.
  const auto addresses = platform::interface_addresses();
  ASSERT_TRUE(addresses.has_value()) << errno_text(addresses.error());
  EXPECT_FALSE(active_interface_names(*addresses).contains("lo"));
}

}  // namespace
}  // namespace oak::core::analytics
