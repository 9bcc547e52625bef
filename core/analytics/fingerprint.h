// The device fingerprint: a few facts about the machine (main screen, processors, time zone,
// language, platform) that every analytics event carries among its properties.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/displays.h"

namespace oak::core::analytics {

inline constexpr std::string_view FINGERPRINT_TARGET = "oak_launcher_core::analytics::fingerprint";

// The seven fingerprint properties "fp_device_pixel_ratio", "fp_hardware_concurrency",
// "fp_language", "fp_platform", "fp_screen_height", "fp_screen_width" and "fp_timezone", each
// source asked anew. Never fails: a source that cannot answer gives its default (0 for the
// screen size, 1.0 for the pixel ratio, null for the rest); only a failing display probe is
// logged, at DEBUG. Blocks the calling thread for a few small file reads.
nlohmann::json fingerprint_properties();

// The operating system and architecture of the build, "<os>/<arch>", for example
// "linux/x86_64".
const std::string& fingerprint_platform();

// What the probes answered, as fingerprint_properties gathers it.
struct FingerprintSources {
  std::expected<std::vector<platform::DisplayDescription>, int> displays;
  std::expected<long, int> processors_online;
  std::optional<std::string> time_zone;
  std::vector<std::string> preferred_languages;
  std::string platform;
};

// The screen fields of the fingerprint.
struct ScreenFields {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double pixel_ratio = 1.0;

  friend bool operator==(const ScreenFields&, const ScreenFields&) = default;
};

// The first main display of the list, else its first display; the defaults for an empty list.
ScreenFields choose_screen(const std::vector<platform::DisplayDescription>& displays);

// The fingerprint object from the sources' answers. Logs the DEBUG line when the display probe
// failed.
nlohmann::json fingerprint_from(const FingerprintSources& sources);

}  // namespace oak::core::analytics
