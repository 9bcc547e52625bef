#include "core_dump/core_file.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace oak::core_dump {
namespace {

// A small core as the kernel lays one out: the ELF header, one note segment, and in it the
// crashing thread's status (its thread id) and the process's information (the pid).
struct CoreShape {
  std::uint16_t type = ET_CORE;
  std::int32_t thread = 4243;
  std::int32_t pid = 4242;
  bool process_note = true;
};

template <typename T>
void append(std::vector<std::byte>& bytes, const T& value) {
  const auto* raw = reinterpret_cast<const std::byte*>(&value);
  bytes.insert(bytes.end(), raw, raw + sizeof value);
}

void append_note(std::vector<std::byte>& bytes, std::uint32_t type, std::size_t size,
                 std::size_t pid_offset, std::int32_t pid) {
  append(bytes, Elf64_Nhdr{5, static_cast<Elf64_Word>(size), type});
  const char name[8] = "CORE";
  append(bytes, name);
  std::vector<std::byte> descriptor(size);
  std::memcpy(descriptor.data() + pid_offset, &pid, sizeof pid);
  bytes.insert(bytes.end(), descriptor.begin(), descriptor.end());
}

std::vector<std::byte> make_core(const CoreShape& shape) {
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
  segment.p_offset = sizeof header + sizeof segment;
  segment.p_filesz = notes.size();
  std::vector<std::byte> bytes;
  append(bytes, header);
  append(bytes, segment);
  bytes.insert(bytes.end(), notes.begin(), notes.end());
  return bytes;
}

TEST(CoreFile, NamesTheProcess) {
  struct Case {
    const char* name;
    CoreShape shape;
    pid_t expected;
    pid_t found;
  };
  const Case cases[] = {
      {"process note", {}, 4242, 4242},
      {"another pid", {.thread = 99, .pid = 98}, 4242, 98},
      // Without a process note, a thread of the expected id or else the first thread.
      {"main thread", {.thread = 4242, .process_note = false}, 4242, 4242},
      {"other thread", {.thread = 77, .process_note = false}, 4242, 77},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    const auto bytes = make_core(item.shape);
    const auto pid = core_process_id(MemorySource(bytes), item.expected);
    ASSERT_TRUE(pid) << pid.error().message();
    EXPECT_EQ(*pid, item.found);
  }
}

TEST(CoreFile, RefusesWhatIsNoReadableCore) {
  const auto core = make_core({});
  auto executable = make_core({.type = ET_EXEC});
  auto wrong_class = core;
  wrong_class[EI_CLASS] = std::byte{ELFCLASS32};
  auto huge_segment = core;
  Elf64_Phdr segment;
  std::memcpy(&segment, huge_segment.data() + sizeof(Elf64_Ehdr), sizeof segment);
  segment.p_offset = ~std::uint64_t{0} - 8;
  std::memcpy(huge_segment.data() + sizeof(Elf64_Ehdr), &segment, sizeof segment);
  struct Case {
    const char* name;
    std::span<const std::byte> bytes;
    std::string_view message;
  };
  const Case cases[] = {
      {"empty", {}, "not an ELF file"},
      {"header cut", std::span(core).first(40), "not an ELF file"},
      {"program headers cut", std::span(core).first(80), "an ELF core cut short"},
      // The process note's header promises more than the file has.
      {"notes cut", std::span(core).first(core.size() - 120),
       "an ELF core with a short process note"},
      {"an executable", executable, "an ELF file that is not a core"},
      {"32-bit", wrong_class, "an ELF file of another class or byte order"},
      {"segment past the end", huge_segment, "an ELF core with a note segment out of range"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    const auto pid = core_process_id(MemorySource(item.bytes), 4242);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().message(), item.message);
  }
}

}  // namespace
}  // namespace oak::core_dump
