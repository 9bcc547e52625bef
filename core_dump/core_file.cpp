/*
 * Finds a core's pid by walking from the ELF header to the program headers and through the notes
 * of each note segment. Reads go through a ByteSource at absolute offsets, so no reading position
 * is shared, and a short read becomes a failure or a skipped note. A process note ends the walk at
 * once; thread notes are only remembered, because a process note may still follow.
 */
#include "core_dump/core_file.h"

#include <elf.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <optional>

namespace oak::core_dump {
namespace {

// How far the reading goes: program headers (the kernel writes the note segment first, so the
// cap is only met by a hostile file) and notes (a few per thread).
constexpr std::uint32_t MAX_PROGRAM_HEADERS = 65536;
// Counted over all segments together. Going over it is a failure, while program headers past their
// cap are just not looked at.
constexpr std::uint32_t MAX_NOTES = 65536;

// The offsets of pr_pid in the kernel's elf_prpsinfo and elf_prstatus of a 64-bit process: the
// generic layout that x86-64, arm64 and riscv64 share.
constexpr std::size_t PRPSINFO_PID_OFFSET = 24;
// 12 bytes of signal information and a 2-byte signal number, padded to 16, then two 8-byte signal
// masks: 16 + 8 + 8 = 32.
constexpr std::size_t PRSTATUS_PID_OFFSET = 32;

// All or nothing: on false the object may be partly filled and must not be used.
template <typename T>
bool read_object(const ByteSource& file, std::uint64_t offset, T& object) {
  return file.read_at(offset, std::as_writable_bytes(std::span(&object, 1))) == sizeof(T);
}

// Checks the field against the note's own size first, so that a short note does not yield bytes of
// the next one; a process note needs at least 24 + 4 = 28 bytes.
std::optional<pid_t> pid_in(const ByteSource& file, std::uint64_t descriptor, std::uint32_t size,
                            std::size_t offset) {
  std::int32_t pid = 0;
  if (size < offset + sizeof pid || !read_object(file, descriptor + offset, pid)) return {};
  return pid;
}

// Rounds up to the 4-byte padding of notes: 5 gives 8, and 8 stays 8.
constexpr std::uint32_t aligned4(std::uint32_t size) { return (size + 3u) & ~3u; }

}  // namespace

// Loops because pread may return less than asked. End of file and errors other than EINTR both end
// it with the bytes read so far, so callers see just a short count.
std::size_t FileSource::read_at(std::uint64_t offset, std::span<std::byte> into) const {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t count =
        ::pread(fd_, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    done += static_cast<std::size_t>(count);
  }
  return done;
}

std::size_t MemorySource::read_at(std::uint64_t offset, std::span<std::byte> into) const {
  // Tested first so that the subtraction below cannot wrap.
  if (offset >= bytes_.size()) return 0;
  const std::size_t count = std::min<std::uint64_t>(into.size(), bytes_.size() - offset);
  std::memcpy(into.data(), bytes_.data() + offset, count);
  return count;
}

Result<pid_t> core_process_id(const ByteSource& file, pid_t expected_pid) {
  Elf64_Ehdr header;
  if (!read_object(file, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    return fail("not an ELF file");
  }
  // Fields are copied straight into structs without swapping, so the file's byte order must be the
  // machine's.
  constexpr unsigned char OWN_ORDER =
      std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != OWN_ORDER) {
    return fail("an ELF file of another class or byte order");
  }
  if (header.e_type != ET_CORE) return fail("an ELF file that is not a core");
  // The walk below steps by sizeof(Elf64_Phdr), which is right only for entries of that size.
  if (header.e_phentsize != sizeof(Elf64_Phdr)) return fail("an ELF core with odd program headers");

  std::uint32_t header_count = header.e_phnum;
  if (header_count == PN_XNUM) {
    // More program headers than e_phnum holds: the count is in the first section header.
    Elf64_Shdr first;
    if (header.e_shoff == 0 || !read_object(file, header.e_shoff, first)) {
      return fail("an ELF core cut short");
    }
    header_count = first.sh_info;
  }
  header_count = std::min(header_count, MAX_PROGRAM_HEADERS);

  std::optional<pid_t> first_thread;
  bool expected_thread = false;
  std::uint32_t notes_read = 0;
  for (std::uint32_t index = 0; index < header_count; ++index) {
    Elf64_Phdr segment;
    if (!read_object(file, header.e_phoff + std::uint64_t{index} * sizeof segment, segment)) {
      return fail("an ELF core cut short");
    }
    if (segment.p_type != PT_NOTE) continue;
    const std::uint64_t end = segment.p_offset + segment.p_filesz;
    // A sum that wrapped past 64 bits comes out smaller than its start.
    if (end < segment.p_offset) return fail("an ELF core with a note segment out of range");
    for (std::uint64_t at = segment.p_offset; at + sizeof(Elf64_Nhdr) <= end;) {
      if (++notes_read > MAX_NOTES) return fail("an ELF core with too many notes");
      Elf64_Nhdr note;
      if (!read_object(file, at, note)) return fail("an ELF core cut short");
      // The name "CORE" with its zero takes 5 bytes, padded to 8, so the descriptor starts at `at`
      // + 12 + 8.
      const std::uint64_t descriptor = at + sizeof note + aligned4(note.n_namesz);
      const std::uint64_t next = descriptor + aligned4(note.n_descsz);
      // A note that overruns its segment ends this segment only; later segments are still read and
      // threads already found still count.
      if (next > end) break;
      // The kernel's own notes are named "CORE"; others (the file of another tool) are not read.
      char name[5] = {};
      const bool core_note = note.n_namesz == sizeof name &&
                             read_object(file, at + sizeof note, name) &&
                             std::memcmp(name, "CORE", sizeof name) == 0;
      if (core_note && note.n_type == NT_PRPSINFO) {
        // A process note too short for a pid is an error, not a reason to fall back on threads; a
        // short thread note is merely skipped.
        if (auto pid = pid_in(file, descriptor, note.n_descsz, PRPSINFO_PID_OFFSET)) return *pid;
        return fail("an ELF core with a short process note");
      }
      if (core_note && note.n_type == NT_PRSTATUS) {
        if (auto thread = pid_in(file, descriptor, note.n_descsz, PRSTATUS_PID_OFFSET)) {
          if (!first_thread) first_thread = *thread;
          if (*thread == expected_pid) expected_thread = true;
        }
      }
      at = next;
    }
  }
  if (expected_thread) return expected_pid;
  if (first_thread) return *first_thread;
  return fail("an ELF core without a process note");
}

}  // namespace oak::core_dump
