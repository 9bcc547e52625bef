// Which process an ELF core file belongs to, read from its notes: the project's own reading of a
// file that anyone in the game's folder could have shaped, so every offset and size in it is
// checked before use and what is read is capped. Only 64-bit cores in this machine's byte order
// are read (the cores of the programs this watchdog runs beside).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace oak::core_dump {

// Random access to a file's bytes: the core file on disk, or memory in tests and fuzzing.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Copies the bytes at `offset` into `into`; returns how many there were (fewer at the end of
  // the file, 0 past it or on a failed read).
  virtual std::size_t read_at(std::uint64_t offset, std::span<std::byte> into) const = 0;
};

// A file read with pread; the descriptor stays the caller's.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  std::size_t read_at(std::uint64_t offset, std::span<std::byte> into) const override;

 private:
  int fd_;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::byte> bytes) : bytes_(bytes) {}
  std::size_t read_at(std::uint64_t offset, std::span<std::byte> into) const override;

 private:
  std::span<const std::byte> bytes_;
};

// The pid of the process that the core `file` was written for: its NT_PRPSINFO note's, or, in a
// core without one, that of a thread note (NT_PRSTATUS) whose thread id is `expected_pid` (the
// main thread's id is the pid); otherwise the first thread's. Fails with one line saying why the
// file is not a readable core: not ELF, not a core, another class or byte order, cut short, no
// process note.
Result<pid_t> core_process_id(const ByteSource& file, pid_t expected_pid);

}  // namespace oak::core_dump
