// Tiny ELF core files, laid out as the kernel lays out a real one's start: the ELF header, one
// note segment, and in it the crashing thread's status (its thread id) and the process's
// information (the pid). A few hundred bytes: enough for the readers of a core's notes, nothing
// to unwind.
#pragma once

#include <elf.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace oak::testing {

struct TinyCore {
  std::uint16_t type = ET_CORE;
  std::int32_t thread = 4243;
  std::int32_t pid = 4242;
  bool process_note = true;
};

// The core of `pid`, crashed in its main thread.
inline TinyCore core_of(std::int32_t pid) {
  TinyCore shape;
  shape.thread = pid;
  shape.pid = pid;
  return shape;
}

std::vector<std::byte> tiny_core(const TinyCore& shape);
// Writes tiny_core(shape) to `path`; fails the test on error.
void write_tiny_core(const std::string& path, const TinyCore& shape);

}  // namespace oak::testing
