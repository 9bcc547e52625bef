// The reading of a core's notes, the core pattern, the answer of the crash frames helper and
// systemd-coredump's configuration. The first byte chooses the reader, the rest is the input: a
// core file, a core pattern, an answer, a coredump.conf.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core_dump/core_file.h"
#include "core_dump/core_pattern.h"
#include "crash/core_destination.h"
#include "crash/frames_protocol.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace oak::core_dump;
  if (size == 0) return 0;
  const std::span<const std::byte> rest(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  const std::string_view text = oak::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)core_process_id(MemorySource(rest), 4242);
      break;
    case 1: {
      FramesRequest process;
      process.pid = 4242;
      process.comm = "Wanderly";
      process.working_directory = "/home/ada";
      const auto location = core_location(text, true, process, "box");
      if (const auto* file = std::get_if<CoreFile>(&location)) {
        if (!file->folder.starts_with('/')) oak::fuzz::property_broken("a relative folder", text);
        (void)file->name.matches(text.substr(0, 64));
      }
      break;
    }
    case 2:
      (void)oak::crash::parse_frames_answer(text);
      break;
    default:
      (void)oak::crash::parse_coredump_storage({std::string(text)});
      break;
  }
  return 0;
}
