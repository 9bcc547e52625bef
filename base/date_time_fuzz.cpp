// RFC 3339 parser: any text either fails or reads to a value that writes and reads back equal.
#include <cstddef>
#include <cstdint>

#include "base/date_time.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto time = oak::parse_rfc3339(oak::fuzz::as_text(data, size));
  if (!time) return 0;
  if (time->nanoseconds > 999'999'999) oak::fuzz::property_broken("nanoseconds", "out of range");
  const auto text = oak::write_rfc3339(*time);
  // Whatever was read lies in the years 0 to 9999 at an offset below 24 hours, so it writes.
  if (!text) oak::fuzz::property_broken("a read time does not write", text.error().short_form());
  const auto again = oak::parse_rfc3339(*text);
  if (!again || *again != *time)
    oak::fuzz::property_broken("written time reads back different", *text);
  return 0;
}
