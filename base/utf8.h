// UTF-8 checks and the lossy conversion used for process arguments and process names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace oak {

// Where the first invalid sequence of `bytes` starts and how many bytes it spans (1 to 3).
struct Utf8Fault {
  std::size_t valid_up_to;
  std::size_t length;
};

// The first sequence of a text: a well-formed one with its code point, or the maximal ill-formed
// subpart (1 to 3 bytes) without one.
struct Utf8Sequence {
  std::optional<char32_t> code_point;
  std::size_t length;
};

// The sequence at the start of `bytes`, which must not be empty.
Utf8Sequence first_utf8_sequence(std::string_view bytes);

// The first invalid sequence of `bytes`, or nothing when the whole text is valid UTF-8.
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);

// `bytes` with each maximal invalid sequence replaced by U+FFFD, as Unicode recommends.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace oak
