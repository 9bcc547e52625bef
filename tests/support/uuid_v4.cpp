/*
 * Checks the length first, which makes the fixed positions valid, then each character, and last
 * the version and variant digits at indexes 14 and 19.
 */
#include "tests/support/uuid_v4.h"

#include <cstddef>

namespace oak::testing {

bool is_uuid_v4(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

}  // namespace oak::testing
