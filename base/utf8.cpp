#include "base/utf8.h"

namespace oak {
namespace {

// Length of the well-formed sequence at the start of `bytes`, or the negated length of the
// maximal subpart of an ill-formed one (at least 1 byte), following the table of well-formed
// UTF-8 byte sequences in the Unicode standard.
long sequence_length(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t needed;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (std::size_t i = 1; i <= needed; ++i) {
    if (i >= bytes.size()) return -static_cast<long>(i);
    const unsigned char next = byte(i);
    const bool in_range = i == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
    if (!in_range) return -static_cast<long>(i);
  }
  return static_cast<long>(needed + 1);
}

}  // namespace

Utf8Sequence first_utf8_sequence(std::string_view bytes) {
  const long length = sequence_length(bytes);
  if (length < 0) return {std::nullopt, static_cast<std::size_t>(-length)};
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (length == 1) return {lead, 1};
  char32_t code_point = lead & (0x7F >> length);
  for (long i = 1; i < length; ++i) {
    code_point = (code_point << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
  }
  return {code_point, static_cast<std::size_t>(length)};
}

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const long length = sequence_length(bytes.substr(at));
    if (length < 0) return Utf8Fault{at, static_cast<std::size_t>(-length)};
    at += static_cast<std::size_t>(length);
  }
  return std::nullopt;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto fault = find_utf8_fault(bytes);
    if (!fault) {
      text.append(bytes);
      break;
    }
    text.append(bytes.substr(0, fault->valid_up_to));
    text.append("\xEF\xBF\xBD");
    bytes.remove_prefix(fault->valid_up_to + fault->length);
  }
  return text;
}

}  // namespace oak
