/*
 * Builds a display description from plain numbers, clamping each bound first because converting an
 * out-of-range double to an integer is undefined behaviour.
 */
#include "platform/displays.h"

#include <cmath>
#include <limits>

namespace oak::platform {
namespace {

std::uint32_t truncate_to_u32(double value) {
  if (!(value > 0)) return 0;  // negative, zero and not-a-number
  constexpr double LARGEST = std::numeric_limits<std::uint32_t>::max();
  // A double holds 4294967295 exactly, so this comparison is not blurred by rounding.
  if (value >= LARGEST) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

}  // namespace

DisplayDescription describe_display(double width_points, double height_points,
                                    std::uint64_t mode_pixel_width, bool is_main) {
  return DisplayDescription{
      .width = truncate_to_u32(width_points),
      .height = truncate_to_u32(height_points),
      .pixel_ratio = static_cast<float>(mode_pixel_width) / static_cast<float>(width_points),
      .is_main = is_main,
  };
}

}  // namespace oak::platform
