// The launch options of one source and their merge, the input split at NUL bytes into
// arguments; the first argument that is exactly "|" separates the process's arguments from the
// configuration's.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/environment.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto arguments = oak::fuzz::split_at_nul(oak::fuzz::as_text(data, size));
  const auto separator = std::find(arguments.begin(), arguments.end(), "|");
  const std::vector<std::string> process(arguments.begin(), separator);
  const std::vector<std::string> config(
      separator == arguments.end() ? arguments.end() : separator + 1, arguments.end());
  const auto from_process = oak::core::parse_source(process);
  const auto from_config = oak::core::parse_source(config);
  const auto merged = oak::core::merge_args(from_process, from_config);
  // Options given on the process's command line win over the configuration's.
  if (from_process.use_updater_url && merged.use_updater_url != from_process.use_updater_url) {
    oak::fuzz::property_broken("process option lost", *from_process.use_updater_url);
  }
  (void)oak::core::debug_text(merged);
  (void)oak::core::debug_list(arguments);
  return 0;
}
