// The displays that currently show a picture, as the device fingerprint needs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace oak::platform {

struct DisplayDescription {
  // Size of the display's bounds in points (logical units).
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Pixel width of the current mode divided by the width in points, in single precision. Not
  // finite when the width in points is 0.
  float pixel_ratio = 1.0f;
  bool is_main = false;

  friend bool operator==(const DisplayDescription&, const DisplayDescription&) = default;
};

// A display from its bounds in points and its current mode's width in pixels: each bound
// truncated to an unsigned 32-bit integer (negative and not-a-number as 0, too large as the
// largest value), the ratio computed from both widths converted to single precision first.
DisplayDescription describe_display(double width_points, double height_points,
                                    std::uint64_t mode_pixel_width, bool is_main);

inline constexpr std::size_t MAX_DISPLAYS = 16;
inline constexpr std::string_view SYSFS_DRM_ROOT = "/sys/class/drm";

// The active displays, at most MAX_DISPLAYS, the main display among them.
//
// Linux: the connected outputs (card<N>-<connector> folders below `drm_root` whose "status"
// reads "connected" and whose "modes" names a mode) in name order. The first line of "modes"
// is taken as the current mode; points equal pixels, so every ratio is 1.0, and the first
// output is the main display. A machine without the DRM subsystem (no `drm_root`) has no
// displays: an empty list. Fails with the errno code when `drm_root` exists but cannot be listed.
std::expected<std::vector<DisplayDescription>, int> active_displays(
    std::string_view drm_root = SYSFS_DRM_ROOT);

}  // namespace oak::platform
