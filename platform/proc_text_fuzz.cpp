// The readers of /proc, /sys and time-zone text. The first byte chooses the reader, the rest is
// the file's content (for the OOM counter's path, a cgroup file and a mount table apart at the
// first NUL byte; for the end of a process, the stat texts of its main thread and of its other
// threads, apart at each NUL byte).
#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/locale.h"
#include "platform/proc_text_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace oak::platform;
  if (size == 0) return 0;
  const std::string_view text = oak::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 13) {
    case 0:
      (void)thread_group_id(text);
      break;
    case 1:
      for (int field : {3, 9, 23, 52}) (void)stat_field(text, field);
      break;
    case 2:
      (void)is_connector_name(text);
      break;
    case 3:
      if (const auto mode = first_mode(text); mode && (mode->width == 0 || mode->height == 0)) {
        oak::fuzz::property_broken("mode with a zero side", text);
      }
      break;
    case 4:
      (void)has_devtype(text, "wlan");
      break;
    case 5:
      (void)zone_from_file(text);
      (void)zone_from_tz(text);
      break;
    case 6:
      (void)zone_from_link(text);
      break;
    case 7:
      (void)language_tag(text);
      break;
    case 8:
      for (long rate : {1L, 100L, 300L, LONG_MAX}) (void)start_time_since_boot(text, rate);
      break;
    case 9:
      (void)oom_kill_count(text);
      (void)unified_cgroup_path(text);
      (void)controller_cgroup_path(text, "memory");
      break;
    case 10:
      (void)mountinfo_entry(text);
      (void)unescape_mount_field(text);
      break;
    case 11: {
      std::vector<std::string_view> texts;
      std::string_view rest = text;
      for (std::size_t nul; (nul = rest.find('\0')) != std::string_view::npos;) {
        texts.push_back(rest.substr(0, nul));
        rest.remove_prefix(nul + 1);
      }
      texts.push_back(rest);
      const std::span<const std::string_view> others(texts.data() + 1, texts.size() - 1);
      for (const bool seen : {false, true}) {
        const EndDecision decision = decide_end(texts[0], others, seen);
        // Once the main thread is known to have ended first, only the other threads can give
        // the status.
        if (seen && decision.kind == EndDecision::Kind::Status && !decision.from_other_threads) {
          oak::fuzz::property_broken("the main thread's own status taken", text);
        }
      }
      break;
    }
    default: {
      const std::size_t nul = text.find('\0');
      const std::string_view cgroups = text.substr(0, nul);
      const std::string_view mounts =
          nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
      if (const auto path = oom_kill_counter_path(cgroups, mounts);
          path && !path->ends_with("/memory.events") && !path->ends_with("/memory.oom_control")) {
        oak::fuzz::property_broken("not a counter file", *path);
      }
      break;
    }
  }
  return 0;
}
