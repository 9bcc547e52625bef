/*
 * Feeds core_process_id with small cores built in memory: first shapes that must yield a pid, with
 * and without a process note, then cut, patched or wrongly typed ones that must each be refused
 * with one exact message.
 */
#include "core_dump/core_file.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/tiny_core.h"

namespace oak::core_dump {
namespace {

using testing::tiny_core;
using testing::TinyCore;

TinyCore without_process_note(std::int32_t thread) {
  TinyCore shape = testing::core_of(thread);
  shape.process_note = false;
  return shape;
}

TEST(CoreFile, NamesTheProcess) {
  struct Case {
    const char* name;
    TinyCore shape;
    pid_t expected;
    pid_t found;
  };
  // 98 wins over the expected 4242 because a process note is believed whatever the caller expects;
  // 77 is returned only since no thread has the expected id.
  const Case cases[] = {
      {"process note", {}, 4242, 4242},
      {"another pid", testing::core_of(98), 4242, 98},
      // Without a process note, a thread of the expected id or else the first thread.
      {"main thread", without_process_note(4242), 4242, 4242},
      {"other thread", without_process_note(77), 4242, 77},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    const auto bytes = tiny_core(item.shape);
    const auto pid = core_process_id(MemorySource(bytes), item.expected);
    ASSERT_TRUE(pid) << pid.error().message();
    EXPECT_EQ(*pid, item.found);
  }
}

TEST(CoreFile, RefusesWhatIsNoReadableCore) {
  const auto core = tiny_core({});
  TinyCore program;
  program.type = ET_EXEC;
  const auto executable = tiny_core(program);
  auto wrong_class = core;
  wrong_class[EI_CLASS] = std::byte{ELFCLASS32};
  auto huge_segment = core;
  Elf64_Phdr segment;
  // The first program header lies right behind the 64-byte file header.
  std::memcpy(&segment, huge_segment.data() + sizeof(Elf64_Ehdr), sizeof segment);
  // Eight below the largest 64-bit value: adding a segment size above 8 wraps round to a small
  // end, which the range check must notice.
  segment.p_offset = ~std::uint64_t{0} - 8;
  std::memcpy(huge_segment.data() + sizeof(Elf64_Ehdr), &segment, sizeof segment);
  struct Case {
    const char* name;
    std::span<const std::byte> bytes;
    std::string_view message;
  };
  // The cuts follow the structure sizes: 40 bytes are less than the 64-byte file header, and 80
  // hold that header but just 16 bytes of the first 56-byte program header.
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
