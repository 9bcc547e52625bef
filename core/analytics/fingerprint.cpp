/*
 * Turns the answers of the platform probes into the flat "fp_" properties. fingerprint_properties
 * asks the probes and hands their answers to fingerprint_from, which does the conversion without
 * probing anything itself, so it can be run on made-up answers. A missing or unusable answer
 * becomes a default there and does not stop the remaining properties from being filled.
 */
#include "core/analytics/fingerprint.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/log.h"
#include "platform/locale.h"
#include "platform/system_info.h"

namespace oak::core::analytics {

const std::string& fingerprint_platform() {
  // Built on the first call, with thread-safe initialisation, and then kept, so the returned
  // reference stays valid for later callers.
  static const std::string platform = fmt::format("{}/{}", platform::OS_NAME, platform::ARCH_NAME);
  return platform;
}

ScreenFields choose_screen(const std::vector<platform::DisplayDescription>& displays) {
  if (displays.empty()) return {};
  const auto main = std::find_if(displays.begin(), displays.end(),
                                 [](const auto& display) { return display.is_main; });
  // The early return for an empty list is what makes front() valid here.
  const platform::DisplayDescription& chosen = main != displays.end() ? *main : displays.front();
  return ScreenFields{.width = chosen.width,
                      .height = chosen.height,
                      .pixel_ratio = static_cast<double>(chosen.pixel_ratio)};
}

nlohmann::json fingerprint_from(const FingerprintSources& sources) {
  ScreenFields screen;
  if (sources.displays) {
    screen = choose_screen(*sources.displays);
  } else {
    log::debug(
        FINGERPRINT_TARGET,
        "Display probe failed, screen width, height and pixel ratio take their defaults: {}",
        fmt::format("{}: {}", platform::SYSFS_DRM_ROOT, errno_text(sources.displays.error())));
  }

  // Stays null unless the count is usable. The test for a positive value comes before the cast to
  // unsigned, which would turn a negative count into a large one. The upper bound prevents
  // truncation: 4294967296 gives null instead of 0.
  nlohmann::json concurrency = nullptr;
  if (sources.processors_online && *sources.processors_online > 0 &&
      static_cast<unsigned long>(*sources.processors_online) <=
          std::numeric_limits<std::uint32_t>::max()) {
    concurrency = static_cast<std::uint32_t>(*sources.processors_online);
  }

  nlohmann::json properties = nlohmann::json::object();
  properties["fp_screen_width"] = screen.width;
  properties["fp_screen_height"] = screen.height;
  // JSON has no notation for NaN or infinity, so such a ratio is replaced by null.
  properties["fp_device_pixel_ratio"] =
      std::isfinite(screen.pixel_ratio) ? nlohmann::json(screen.pixel_ratio) : nullptr;
  properties["fp_hardware_concurrency"] = concurrency;
  properties["fp_timezone"] =
      sources.time_zone ? nlohmann::json(*sources.time_zone) : nlohmann::json(nullptr);
  // Only the first language is reported, so the order of the list matters.
  properties["fp_language"] = sources.preferred_languages.empty()
                                  ? nlohmann::json(nullptr)
                                  : nlohmann::json(sources.preferred_languages.front());
  properties["fp_platform"] = sources.platform;
  return properties;
}

nlohmann::json fingerprint_properties() {
  return fingerprint_from(FingerprintSources{
      .displays = platform::active_displays(),
      .processors_online = platform::processors_online(),
      .time_zone = platform::time_zone(),
      .preferred_languages = platform::preferred_languages(),
      .platform = fingerprint_platform(),
  });
}

}  // namespace oak::core::analytics
