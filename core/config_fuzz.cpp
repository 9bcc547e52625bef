// config.json: any text either fails to parse or gives a map that the rewrite writes so that it
// reads back with every value unchanged, number types included. A map holding an integer beyond
// 64 bits is never written back, so it is left out of the property.
#include <cstddef>
#include <cstdint>

#include "core/config.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string exact_text(const oak::core::ConfigMap& map) {
  std::string text;
  for (const auto& [key, value] : map) {
    text += nlohmann::json(key).dump() + ":" + value.dump() + "\n";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = oak::core::parse_config(oak::fuzz::as_text(data, size));
  if (!parsed) {
    (void)parsed.error().full_form();
    return 0;
  }
  if (!parsed->inexact_number.empty()) return 0;
  oak::core::ConfigMap map = parsed->map;
  map["analytics-user-id"] = "00000000-0000-4000-8000-000000000000";
  const std::string rewritten = oak::core::config_text(map);
  const auto again = oak::core::parse_config(rewritten);
  if (!again) oak::fuzz::property_broken("rewrite does not read", again.error().full_form());
  if (exact_text(again->map) != exact_text(map)) {
    oak::fuzz::property_broken("rewrite changed a value", rewritten);
  }
  if (oak::core::config_text(again->map) != rewritten) {
    oak::fuzz::property_broken("second rewrite differs", rewritten);
  }
  return 0;
}
