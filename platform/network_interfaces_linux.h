// How the Linux side reads the kind of link of one interface from sysfs. Kept apart from the
// portable interface so that it can be tested on a fake folder.
#pragma once

#include <string>
#include <string_view>

namespace oak::platform {

// The type text of the interface `name`, read from its folder below the open folder `sysfs_net`
// (/sys/class/net or a stand-in): Wi-Fi when the folder has "wireless" or "phy80211" or its
// uevent says DEVTYPE=wlan, WWAN when uevent says DEVTYPE=wwan, Ethernet when its "type" file
// holds 1 (ARPHRD_ETHER), and empty otherwise, also when nothing there can be read or `name` is
// not a folder name of its own.
std::string interface_type_at(int sysfs_net, std::string_view name);

}  // namespace oak::platform
