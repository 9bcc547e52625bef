// Checks of identifiers that the system generates, shared by the tests of every library.
#pragma once

#include <string_view>

namespace oak::testing {

// Whether `text` is the text form of a version 4 UUID: lower-case hexadecimal in groups of 8, 4,
// 4, 4 and 12, the version digit 4 and the variant digit one of 8, 9, a, b.
bool is_uuid_v4(std::string_view text);

}  // namespace oak::testing
