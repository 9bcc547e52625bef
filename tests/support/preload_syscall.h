// For the preload libraries of the tests that stand in for syscall(): its arguments, read once.
#pragma once

#include <stdarg.h>

#include <array>

namespace oak::testing {

// The arguments of a syscall() call after its number. Every syscall() of the programs under test
// passes at most five, which all come in registers; a sixth would be read from the caller's stack,
// beyond what it passed, so it stays 0.
inline std::array<long, 6> syscall_arguments(va_list list) {
  std::array<long, 6> arguments = {};
  for (int i = 0; i < 5; ++i) arguments[i] = va_arg(list, long);
  return arguments;
}

}  // namespace oak::testing
