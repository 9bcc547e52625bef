/*
 * Checks how displays, processor count, time zone, languages and platform string become the seven
 * fp_ properties. choose_screen is tested alone on hand-built displays, then fingerprint_from on
 * sources built by sources_with, where a test replaces just the source it is about. The last test
 * runs fingerprint_properties against the real machine. Tests that compare log lines clear the
 * shared recorder first, because it also holds what earlier calls logged.
 */
#include "core/analytics/fingerprint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/system_info.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"

namespace oak::core::analytics {
namespace {

using nlohmann::json;
using oak::testing::log_recorder;
using oak::testing::LoggedLine;
using platform::describe_display;
using platform::DisplayDescription;

TEST(Fingerprint, ScreenChoice) {
  // The third argument is the mode's pixel width, and the ratio is that divided by the first: 2880
  // / 1440 gives 2.0, 2560 / 2560 gives 1.0. The last argument marks the main display.
  const DisplayDescription retina = describe_display(1440, 900, 2880, false);
  const DisplayDescription retina_main = describe_display(1440, 900, 2880, true);
  const DisplayDescription wide = describe_display(2560, 1080, 2560, false);
  const DisplayDescription wide_main = describe_display(2560, 1080, 2560, true);
  const struct {
    const char* name;
    std::vector<DisplayDescription> displays;
    // Width, height and pixel ratio, in that order.
    ScreenFields expected;
  } cases[] = {
      {"none", {}, {0, 0, 1.0}},
      {"one display", {retina_main}, {1440, 900, 2.0}},
      {"main second", {wide, retina_main}, {1440, 900, 2.0}},
      {"no main: the first", {retina, wide}, {1440, 900, 2.0}},
      {"two main: the first of them", {wide, wide_main, retina_main}, {2560, 1080, 1.0}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(choose_screen(row.displays), row.expected);
  }
  // The ratio is the display's single-precision value, widened: 1.1f is not 1.1.
  const DisplayDescription odd = describe_display(1000, 800, 1100, true);
  // 1100 / 1000 in single precision is about 1.100000024, and widening keeps that error, so an
  // exact comparison is right here.
  EXPECT_EQ(choose_screen({odd}).pixel_ratio, static_cast<double>(1.1f));
  // Fails if the ratio is ever computed in double precision or rounded on the way.
  EXPECT_NE(choose_screen({odd}).pixel_ratio, 1.1);
}

// Both parameters are std::expected, so a test passes either a plain value or std::unexpected with
// an errno code. The other sources stay fixed, so a changed property can be traced to the
// argument.
FingerprintSources sources_with(std::expected<std::vector<DisplayDescription>, int> displays,
                                std::expected<long, int> processors = 8) {
  return FingerprintSources{
      .displays = std::move(displays),
      .processors_online = std::move(processors),
      .time_zone = "Europe/Berlin",
      .preferred_languages = {"de-DE", "en-US"},
      .platform = "macos/x86_64",
  };
}

TEST(Fingerprint, FromSources) {
  log_recorder().clear();
  const json properties =
      fingerprint_from(sources_with(std::vector{describe_display(1440, 900, 2880, true)}));
  // The JSON object keeps its keys sorted, which makes the whole text comparable. Only the first
  // preferred language, de-DE, reaches the output.
  EXPECT_EQ(properties.dump(),
            R"({"fp_device_pixel_ratio":2.0,"fp_hardware_concurrency":8,"fp_language":"de-DE",)"
            R"("fp_platform":"macos/x86_64","fp_screen_height":900,"fp_screen_width":1440,)"
            R"("fp_timezone":"Europe/Berlin"})");
  // The text cannot tell a signed 1440 from an unsigned one, so the number types are checked on
  // their own.
  EXPECT_TRUE(properties.at("fp_screen_width").is_number_unsigned());
  EXPECT_TRUE(properties.at("fp_screen_height").is_number_unsigned());
  EXPECT_TRUE(properties.at("fp_hardware_concurrency").is_number_unsigned());
  EXPECT_TRUE(properties.at("fp_device_pixel_ratio").is_number_float());
  EXPECT_EQ(log_recorder().lines(), std::vector<LoggedLine>{});
}

TEST(Fingerprint, ScreenDefaultsAndNonFiniteRatio) {
  const struct {
    const char* name;
    std::expected<std::vector<DisplayDescription>, int> displays;
    // Held as JSON so that a row can expect null as well as a number, and so that its type can be
    // compared too.
    json width, height, ratio;
    // Only a failed probe is logged; an empty display list is an ordinary answer and gives the
    // same defaults silently.
    bool logged;
  } cases[] = {
      {"no display", std::vector<DisplayDescription>{}, 0u, 0u, 1.0, false},
      {"probe failed", std::unexpected(EACCES), 0u, 0u, 1.0, true},
      {"zero width", std::vector{describe_display(0, 900, 2880, true)}, 0u, 900u, nullptr, false},
      {"zero width, zero mode", std::vector{describe_display(0, 0, 0, true)}, 0u, 0u, nullptr,
       false},
  };
  // In the zero-width rows 2880 / 0 is infinite and 0 / 0 is not a number, and both must come out
  // as null. The height of 900 survives: such a display is still chosen and does not fall back to
  // the defaults.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    log_recorder().clear();
    const json properties = fingerprint_from(sources_with(row.displays));
    EXPECT_EQ(properties.at("fp_screen_width"), row.width);
    EXPECT_EQ(properties.at("fp_screen_height"), row.height);
    EXPECT_EQ(properties.at("fp_device_pixel_ratio"), row.ratio);
    // JSON numbers compare equal across types, so 1 would pass for 1.0 without this check.
    EXPECT_EQ(properties.at("fp_device_pixel_ratio").type(), row.ratio.type());
    std::vector<LoggedLine> expected_lines;
    if (row.logged) {
      // Error 13 is the EACCES of the failed row. The whole list of lines is compared, so a second
      // line would fail the test too.
      expected_lines.push_back(
          {log::Level::Debug, std::string(FINGERPRINT_TARGET),
           "Display probe failed, screen width, height and pixel ratio take their defaults: "
           "/sys/class/drm: Permission denied (os error 13)"});
    }
    EXPECT_EQ(log_recorder().lines(), expected_lines);
  }
}

TEST(Fingerprint, SourcesThatGiveNull) {
  const struct {
    const char* name;
    // A long, because the rows around the 32-bit limit need values up to 4294967296.
    std::expected<long, int> processors;
    json expected;
  } cases[] = {
      {"one", 1, 1u},
      {"largest 32-bit count", 4294967295L, 4294967295u},
      {"beyond 32 bits", 4294967296L, nullptr},
      {"zero", 0, nullptr},
      {"negative", -1, nullptr},
      {"failed", std::unexpected(EINVAL), nullptr},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const json properties =
        fingerprint_from(sources_with(std::vector<DisplayDescription>{}, row.processors));
    EXPECT_EQ(properties.at("fp_hardware_concurrency"), row.expected);
    // A signed 1 equals an unsigned 1 in the check above; the type tells them apart.
    EXPECT_EQ(properties.at("fp_hardware_concurrency").type(), row.expected.type());
  }

  // Drops whatever the rows above recorded, so that the last check covers only the missing time
  // zone and languages.
  log_recorder().clear();
  FingerprintSources nothing = sources_with(std::vector<DisplayDescription>{});
  nothing.time_zone = std::nullopt;
  nothing.preferred_languages = {};
  const json properties = fingerprint_from(nothing);
  EXPECT_TRUE(properties.at("fp_timezone").is_null());
  EXPECT_TRUE(properties.at("fp_language").is_null());
  EXPECT_EQ(properties.at("fp_platform"), "macos/x86_64");
  // A missing source keeps its key with a null value, so the count stays at seven.
  EXPECT_EQ(properties.size(), 7u);
  EXPECT_EQ(log_recorder().lines(), std::vector<LoggedLine>{});
}

TEST(Fingerprint, RealProbes) {
  // Both variables must be set before fingerprint_properties runs. LANGUAGE is a colon-separated
  // list: its first entry, pt_BR, is expected back as pt-BR.
  oak::testing::ScopedEnv tz("TZ", "Asia/Kolkata");
  oak::testing::ScopedEnv language("LANGUAGE", "pt_BR:pt");
  const json properties = fingerprint_properties();
  ASSERT_TRUE(properties.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : properties.items()) keys.push_back(key);
  // The order is the sorted one in which the JSON object iterates, not the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"fp_device_pixel_ratio", "fp_hardware_concurrency",
                                            "fp_language", "fp_platform", "fp_screen_height",
                                            "fp_screen_width", "fp_timezone"}));
  EXPECT_EQ(properties.at("fp_platform"),
            std::string(platform::OS_NAME) + "/" + std::string(platform::ARCH_NAME));
  // Equal addresses show that both calls return a reference to one and the same object.
  EXPECT_EQ(&fingerprint_platform(), &fingerprint_platform());
  EXPECT_EQ(properties.at("fp_timezone"), "Asia/Kolkata");
  EXPECT_EQ(properties.at("fp_language"), "pt-BR");
  ASSERT_TRUE(properties.at("fp_hardware_concurrency").is_number_unsigned());
  EXPECT_GE(properties.at("fp_hardware_concurrency").get<std::uint64_t>(), 1u);
  // A headless machine has no display: the screen defaults.
  const auto displays = platform::active_displays();
  ASSERT_TRUE(displays.has_value());
  // With a display attached the values depend on the machine, so only the headless case has
  // something fixed to compare.
  if (displays->empty()) {
    EXPECT_EQ(properties.at("fp_screen_width"), 0u);
    EXPECT_EQ(properties.at("fp_screen_height"), 0u);
    EXPECT_EQ(properties.at("fp_device_pixel_ratio"), 1.0);
  }
}

}  // namespace
}  // namespace oak::core::analytics
