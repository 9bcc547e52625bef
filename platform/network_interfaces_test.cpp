/*
 * Tests the link type of single interfaces on a fake sysfs folder, then the full lists against the
 * running system. The fake folders are built by make_interface and read through an open
 * descriptor, as the real ones are. Names in the lists come from the system even when a fake root
 * is given; only the types are read below that root. The later tests therefore need a Linux
 * machine with a loopback interface and a readable sysfs.
 */
#include "platform/network_interfaces.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <set>

#include "base/fd.h"
#include "platform/network_interfaces_linux.h"
#include "tests/support/temp_dir.h"

namespace oak::platform {
namespace {

using oak::testing::TempDir;
using oak::testing::write_file;

// One interface folder of a fake /sys/class/net.
struct FakeInterface {
  // Serves both as the folder name below the fake root and as the name that is looked up.
  std::string name;
  std::string type_file;  // empty: no "type" file
  std::string uevent;     // empty: no "uevent" file
  // Either this folder or the phy80211 link is enough for Wi-Fi, without any DEVTYPE line.
  bool wireless_folder = false;
  bool phy80211_link = false;
};

// ASSERT_EQ needs a function that returns void, and a failure leaves only this helper: the calling
// test records it and carries on.
void make_interface(const TempDir& root, const FakeInterface& interface) {
  const std::string folder = root / interface.name;
  std::filesystem::create_directories(folder);
  if (!interface.type_file.empty()) write_file(folder + "/type", interface.type_file);
  if (!interface.uevent.empty()) write_file(folder + "/uevent", interface.uevent);
  if (interface.wireless_folder) std::filesystem::create_directory(folder + "/wireless");
  if (interface.phy80211_link) {
    // The kernel makes phy80211 a link to the wiphy device.
    ASSERT_EQ(symlink("../../ieee80211/phy0", (folder + "/phy80211").c_str()), 0);
  }
}

// The rows follow the order of the checks: Wi-Fi signs first, then DEVTYPE=wwan, then the type
// number. That is why "wlan0" with type 1 is Wi-Fi and not Ethernet. The number is compared as a
// whole, so the "10" of "arc0" does not pass for 1.
TEST(NetworkInterfaces, TypeFromSysfsFolder) {
  TempDir root;
  const struct {
    FakeInterface interface;
    std::string_view expected;
  } cases[] = {
      {{"wlan0", "1\n", "INTERFACE=wlan0\n", true, false}, INTERFACE_TYPE_WIFI},
      {{"wlp3s0", "1\n", "INTERFACE=wlp3s0\n", false, true}, INTERFACE_TYPE_WIFI},
      {{"wlx0", "1\n", "DEVTYPE=wlan\nINTERFACE=wlx0\n", false, false}, INTERFACE_TYPE_WIFI},
      {{"wwan0", "65534\n", "INTERFACE=wwan0\nIFINDEX=7\nDEVTYPE=wwan\n", false, false},
       INTERFACE_TYPE_WWAN},
      // An Ethernet-framed modem link is still cellular.
      {{"wwp0s20", "1\n", "DEVTYPE=wwan\n", false, false}, INTERFACE_TYPE_WWAN},
      {{"eth0", "1\n", "INTERFACE=eth0\nIFINDEX=2\n", false, false}, INTERFACE_TYPE_ETHERNET},
      {{"br0", "1\n", "DEVTYPE=bridge\nINTERFACE=br0\n", false, false}, INTERFACE_TYPE_ETHERNET},
      // Only whole lines and whole values count.
      {{"odd0", "1\n", "XDEVTYPE=wlan\nDEVTYPE=wlan2\nDEVTYPE=wwanx\n", false, false},
       INTERFACE_TYPE_ETHERNET},
      {{"lo", "772\n", "INTERFACE=lo\n", false, false}, ""},
      {{"tun0", "65534\n", "DEVTYPE=tun\n", false, false}, ""},
      {{"arc0", "10\n", "", false, false}, ""},
      {{"bare0", "", "", false, false}, ""},
  };
  // The implementation's own open_folder sits in an unnamed namespace and cannot be called from
  // here.
  const auto open_folder = [](const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  };
  // Opened while the root is still empty. Lookups relative to the descriptor see folders created
  // later, so one descriptor serves every row.
  const UniqueFd sysfs_net = open_folder(root.path());
  ASSERT_TRUE(sysfs_net.valid());
  for (const auto& row : cases) {
    SCOPED_TRACE(row.interface.name);
    make_interface(root, row.interface);
    EXPECT_EQ(interface_type_at(sysfs_net.get(), row.interface.name), row.expected);
  }
  // Names that are not a folder of the root.
  std::filesystem::create_directories(root / "outside/wireless");
  // These are baits for names that escape the folder opened next, which is wlan0 itself. If ".."
  // were accepted, this file would make it Ethernet; "../outside" would find a wireless folder;
  // "." would find wlan0's own. An empty result therefore shows that the name was refused, not
  // merely that nothing was there.
  write_file(root / "type", "1\n");
  const UniqueFd inside = open_folder(root / "wlan0");
  for (const std::string_view name : {"missing0", "", ".", "..", "../outside", "wlan0/.."}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(interface_type_at(inside.get(), name), "");
  }
}

// The interface indexes as sysfs lists them, an independent view of the system's order.
std::vector<std::string> names_by_index() {
  // Directory iteration has no defined order, so the map sorts by index.
  std::map<int, std::string> by_index;
  for (const auto& entry : std::filesystem::directory_iterator(SYSFS_NET_ROOT)) {
    const std::string text = oak::testing::read_file(entry.path() / "ifindex");
    int index = 0;
    // Parsing stops at the first character that is not a digit, so the line break after the number
    // does no harm: "2\n" gives 2.
    std::from_chars(text.data(), text.data() + text.size(), index);
    by_index[index] = entry.path().filename();
  }
  std::vector<std::string> names;
  for (auto& [index, name] : by_index) names.push_back(name);
  return names;
}

TEST(NetworkInterfaces, ListFollowsIndexOrderWithTypesFromTheGivenRoot) {
  TempDir root;
  // Pretend that the loopback interface, which every machine has, is a Wi-Fi link.
  make_interface(root, {"lo", "772\n", "", true, false});

  const auto interfaces = network_interfaces(root.path());
  ASSERT_TRUE(interfaces.has_value()) << errno_text(interfaces.error());
  std::vector<std::string> names;
  for (const auto& interface : *interfaces) {
    names.push_back(interface.name);
    SCOPED_TRACE(interface.name);
    // Only "lo" has a folder below the fake root. Any other interface of the machine finds nothing
    // to read there and gets an empty type.
    EXPECT_EQ(interface.type, interface.name == "lo" ? INTERFACE_TYPE_WIFI : "");
  }
  EXPECT_EQ(names, names_by_index());

  // Without the folder the names are still listed, every type empty.
  const auto without_sysfs = network_interfaces(root / "no-such-root");
  // A root that cannot be opened is not an error; only a failure to get the name list is.
  ASSERT_TRUE(without_sysfs.has_value()) << errno_text(without_sysfs.error());
  EXPECT_EQ(without_sysfs->size(), names.size());
  for (const auto& interface : *without_sysfs) EXPECT_EQ(interface.type, "") << interface.name;
}

TEST(NetworkInterfaces, RealProbesAgree) {
  const auto interfaces = network_interfaces();
  ASSERT_TRUE(interfaces.has_value()) << errno_text(interfaces.error());
  std::set<std::string> names;
  for (const auto& interface : *interfaces) {
    names.insert(interface.name);
    if (interface.name == "lo") {
      EXPECT_EQ(interface.type, "");
    }
    const std::string type_file =
        oak::testing::read_file(std::string(SYSFS_NET_ROOT) + "/" + interface.name + "/type");
    // Type 1 is shared by Ethernet, Wi-Fi and some modem links, so the test can only require that
    // some type was found.
    if (type_file == "1\n") {
      EXPECT_NE(interface.type, "") << interface.name;
    }
  }
  EXPECT_TRUE(names.contains("lo"));

  const auto addresses = interface_addresses();
  ASSERT_TRUE(addresses.has_value()) << errno_text(addresses.error());
  for (const auto& address : *addresses) {
    SCOPED_TRACE(address.interface_name);
    // Holds for labelled addresses too, because "eth0:1" is cut to "eth0" before it is returned.
    EXPECT_TRUE(names.contains(address.interface_name));
    if (address.interface_name == "lo" && address.family == AddressFamily::Ipv4) {
      // Network byte order puts the leading 127 of a loopback address in byte 0.
      EXPECT_EQ(address.bytes[0], 127);
    }
    if (address.family == AddressFamily::Ipv4) {
      // Comparing two addresses covers all 16 bytes, so the 12 that IPv4 leaves unused must be
      // zero for equal addresses to compare equal.
      EXPECT_TRUE(std::all_of(address.bytes.begin() + 4, address.bytes.end(),
                              [](std::uint8_t byte) { return byte == 0; }));
    }
    if (address.family == AddressFamily::Other) {
      EXPECT_EQ(address.bytes, (std::array<std::uint8_t, 16>{}));
    }
  }
}

}  // namespace
}  // namespace oak::platform
