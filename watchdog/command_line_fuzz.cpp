// The watchdog's command line, the input split at NUL bytes into arguments.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "watchdog/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto arguments = oak::fuzz::split_at_nul(oak::fuzz::as_text(data, size));
  const auto args = oak::watchdog::parse_args(arguments);
  if (args) {
    // Every value is an element of the line, used exactly as given.
    const auto wanderly = oak::watchdog::option_value(arguments, "--wanderly-exe");
    if (!wanderly || *wanderly != args->wanderly_exe) {
      oak::fuzz::property_broken("option value differs", args->wanderly_exe);
    }
  } else {
    (void)args.error().full_form();
  }
  return 0;
}
