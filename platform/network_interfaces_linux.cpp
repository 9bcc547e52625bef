#include "platform/network_interfaces_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "base/fd.h"
#include "base/file.h"
#include "platform/network_interfaces.h"
#include "platform/proc_text_linux.h"

namespace oak::platform {
namespace {

struct FreeIfaddrs {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using IfaddrsList = std::unique_ptr<ifaddrs, FreeIfaddrs>;

struct FreeNameIndex {
  void operator()(struct if_nameindex* list) const { if_freenameindex(list); }
};
using NameIndexList = std::unique_ptr<struct if_nameindex, FreeNameIndex>;

// The interface an entry belongs to. An IPv4 address may carry a label ("eth0:1"), which
// getifaddrs reports in place of the interface name; a label always starts with the interface
// name and ':' never occurs in one.
std::string interface_of(const char* entry_name) {
  if (entry_name == nullptr) return "";
  const std::string_view name(entry_name);
  return std::string(name.substr(0, name.find(':')));
}

InterfaceAddress describe(const ifaddrs& entry) {
  InterfaceAddress address{
      .interface_name = interface_of(entry.ifa_name), .family = AddressFamily::Other, .bytes = {}};
  if (entry.ifa_addr == nullptr) return address;
  if (entry.ifa_addr->sa_family == AF_INET) {
    sockaddr_in ipv4;
    std::memcpy(&ipv4, entry.ifa_addr, sizeof ipv4);
    address.family = AddressFamily::Ipv4;
    std::memcpy(address.bytes.data(), &ipv4.sin_addr, 4);
  } else if (entry.ifa_addr->sa_family == AF_INET6) {
    sockaddr_in6 ipv6;
    std::memcpy(&ipv6, entry.ifa_addr, sizeof ipv6);
    address.family = AddressFamily::Ipv6;
    std::memcpy(address.bytes.data(), &ipv6.sin6_addr, 16);
  }
  return address;
}

// Whether the entry exists; a symbolic link counts by itself, wherever it points.
bool exists_below(int folder, const std::string& path) {
  return ::faccessat(folder, path.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

UniqueFd open_folder(std::string_view path) {
  return UniqueFd(::open(std::string(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

std::expected<std::vector<InterfaceAddress>, int> interface_addresses() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return std::unexpected(errno);
  const IfaddrsList list(raw);
  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    addresses.push_back(describe(*entry));
  }
  return addresses;
}

std::string interface_type_at(int sysfs_net, std::string_view name) {
  const std::string folder(name);
  // A name that would leave the root is never an interface of it.
  if (folder.empty() || folder == "." || folder == ".." || folder.find('/') != std::string::npos) {
    return "";
  }
  const auto uevent = read_file_at(sysfs_net, (folder + "/uevent").c_str());
  const std::string_view uevent_text = uevent ? std::string_view(*uevent) : std::string_view();
  if (exists_below(sysfs_net, folder + "/wireless") ||
      exists_below(sysfs_net, folder + "/phy80211") || has_devtype(uevent_text, "wlan")) {
    return std::string(INTERFACE_TYPE_WIFI);
  }
  if (has_devtype(uevent_text, "wwan")) return std::string(INTERFACE_TYPE_WWAN);
  // ARPHRD_ETHER; the file holds the number followed by a line break.
  const auto type = read_file_at(sysfs_net, (folder + "/type").c_str());
  if (type && (*type == "1\n" || *type == "1")) return std::string(INTERFACE_TYPE_ETHERNET);
  return "";
}

std::expected<std::vector<NetworkInterface>, int> network_interfaces(std::string_view sysfs_root) {
  const NameIndexList list(if_nameindex());
  if (!list) return std::unexpected(errno);
  // Without the sysfs folder every type reads as empty; the names alone are still right.
  const UniqueFd root = open_folder(sysfs_root);
  std::vector<NetworkInterface> interfaces;
  for (const struct if_nameindex* entry = list.get();
       entry->if_index != 0 && entry->if_name != nullptr; ++entry) {
    const std::string name(entry->if_name);
    interfaces.push_back(
        {.name = name, .type = root.valid() ? interface_type_at(root.get(), name) : std::string()});
  }
  return interfaces;
}

}  // namespace oak::platform
