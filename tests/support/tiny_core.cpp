/*
 * Assembles a core file in memory as ELF header, one program header and the notes, in that order.
 * The notes are built first because the program header records their total size. write_tiny_core()
 * puts the same bytes on disk.
 */
#include "tests/support/tiny_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace oak::testing {
namespace {

// Copies the object's memory as it is, so T must be a plain type without pointers, and the byte
// order is the host's.
template <typename T>
void append(std::vector<std::byte>& bytes, const T& value) {
  const auto* raw = reinterpret_cast<const std::byte*>(&value);
  bytes.insert(bytes.end(), raw, raw + sizeof value);
}

// A note named "CORE", as the kernel names its own, with `pid` at `pid_offset` of its descriptor.
void append_note(std::vector<std::byte>& bytes, std::uint32_t type, std::size_t size,
                 std::size_t pid_offset, std::int32_t pid) {
  // The length 5 counts "CORE" and its terminating zero, while the name itself takes 8 bytes to
  // keep four-byte alignment. The descriptor gets no padding, so `size` must be a multiple of
  // four.
  append(bytes, Elf64_Nhdr{5, static_cast<Elf64_Word>(size), type});
  const char name[8] = "CORE";
  append(bytes, name);
  std::vector<std::byte> descriptor(size);
  // `pid_offset` plus four bytes must fit within `size`.
  std::memcpy(descriptor.data() + pid_offset, &pid, sizeof pid);
  bytes.insert(bytes.end(), descriptor.begin(), descriptor.end());
}

}  // namespace

std::vector<std::byte> tiny_core(const TinyCore& shape) {
  // The sizes and pid offsets of x86-64's elf_prstatus and elf_prpsinfo.
  std::vector<std::byte> notes;
  append_note(notes, NT_PRSTATUS, 336, 32, shape.thread);
  if (shape.process_note) append_note(notes, NT_PRPSINFO, 136, 24, shape.pid);
  Elf64_Ehdr header = {};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = shape.type;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_phoff = sizeof header;
  header.e_ehsize = sizeof header;
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = 1;
  Elf64_Phdr segment = {};
  segment.p_type = PT_NOTE;
  // The notes start right behind both headers, at 64 + 56 = 120. With both notes they take 356 +
  // 156 = 512 bytes, 632 in all.
  segment.p_offset = sizeof header + sizeof segment;
  segment.p_filesz = notes.size();
  std::vector<std::byte> bytes;
  append(bytes, header);
  append(bytes, segment);
  bytes.insert(bytes.end(), notes.begin(), notes.end());
  return bytes;
}

void write_tiny_core(const std::string& path, const TinyCore& shape) {
  const auto bytes = tiny_core(shape);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  // Flushes the buffer, so that a late write error shows in the check below.
  file.close();
  ASSERT_TRUE(file) << "cannot write " << path;
}

}  // namespace oak::testing
