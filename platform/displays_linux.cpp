/*
 * Reads the connected displays from the DRM folder tree in sysfs. One pass collects the connector
 * names; a second, in sorted order, reads each connector's status and modes relative to the open
 * folder and skips those that cannot be read or show nothing.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "base/file.h"
#include "platform/displays.h"
#include "platform/proc_text_linux.h"

namespace oak::platform {
namespace {

struct CloseDir {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, CloseDir>;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::expected<std::vector<DisplayDescription>, int> active_displays(std::string_view drm_root) {
  const std::string root(drm_root);
  const int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    // No DRM driver is loaded (a server or a container): there is no display to describe.
    if (errno == ENOENT) return std::vector<DisplayDescription>{};
    return std::unexpected(errno);
  }
  const DirHandle dir(fdopendir(folder));
  if (!dir) {
    // The stream owns the descriptor only once fdopendir succeeds, so it is closed by hand here;
    // the code is saved first because close may overwrite errno.
    const int code = errno;
    ::close(folder);
    return std::unexpected(code);
  }

  std::vector<std::string> connectors;
  for (;;) {
    // readdir returns null both at the end and on failure, and only an errno cleared beforehand
    // tells them apart.
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(errno);
      break;
    }
    if (is_connector_name(entry->d_name)) connectors.emplace_back(entry->d_name);
  }
  // The folder's order is arbitrary; names give the same order on every call.
  std::sort(connectors.begin(), connectors.end());

  std::vector<DisplayDescription> displays;
  for (const std::string& connector : connectors) {
    if (displays.size() == MAX_DISPLAYS) break;
    const auto status = read_file_at(dirfd(dir.get()), (connector + "/status").c_str());
    if (!status || trimmed(*status) != "connected") continue;
    const auto modes = read_file_at(dirfd(dir.get()), (connector + "/modes").c_str());
    if (!modes) continue;
    const auto mode = first_mode(*modes);
    if (!mode) continue;
    // The list is still empty only for the first accepted output, which makes that one the main
    // display even if earlier names were skipped.
    displays.push_back(describe_display(mode->width, mode->height, mode->width, displays.empty()));
  }
  return displays;
}

}  // namespace oak::platform
