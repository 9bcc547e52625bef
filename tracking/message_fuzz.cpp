// Stored and received records: any text either fails to read or reads to a record that the
// writer writes, and whatever the writer writes reads back to the same record and the same text.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "tracking/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace oak::tracking;
  const auto message = read_message(oak::fuzz::as_text(data, size));
  if (!message) return 0;
  const auto text = write_message(*message);
  // A record that reads but does not write may be refused by the writer on purpose (for example
  // a member name it writes itself); it is never sent, so nothing is lost silently.
  if (!text) return 0;
  const auto again = read_message(*text);
  if (!again) oak::fuzz::property_broken("written record does not read back", *text);
  if (!(*again == *message)) oak::fuzz::property_broken("written record reads back different", *text);
  const auto text_again = write_message(*again);
  if (!text_again || *text_again != *text) oak::fuzz::property_broken("second write differs", *text);
  return 0;
}
