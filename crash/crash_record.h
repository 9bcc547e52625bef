// One crash of the Wanderly: the facts that the watchdog gathers when it wakes to the end, and
// that cross to the crash event report and into the attachment. Built once, by the watchdog
// (watchdog/crash_record.h); the report reads back the part that its request carries
// (crash/request.h). How each fact is named and rendered in the request and in the attachment
// is declared once, in the field table of crash_fields.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crash/frames_protocol.h"
#include "platform/exit_status.h"

namespace oak::crash {

// What the watchdog, outside the Wanderly, adds to a crash that the Wanderly itself cannot know.
struct CrashContext {
  // Whole milliseconds from the Wanderly's start to the watchdog's wake-up at its end; absent
  // when the start time could not be read.
  std::optional<std::uint64_t> run_ms{};
  // Whether the OOM killer ended it; absent (null on the wire) when its memory cgroup's counter
  // could not be read.
  std::optional<bool> oom_killed{};

  friend bool operator==(const CrashContext&, const CrashContext&) = default;
};

// What became of the crash event, as the attachment's "event_delivery" names it.
enum class EventDelivery {
  Sent,     // the endpoint accepted it within the wait
  Queued,   // not delivered within the wait, kept in analytics_queue.db for the next run
  Lost,     // not delivered, held only in memory (the queue file was held or unusable)
  Dropped,  // the endpoint refused it for good
  Refused,  // refused before it was queued (too large for a batch): never sent, never kept
  Unknown,  // the report ended without telling (crashed, killed, not available)
};

// "sent", "queued", "lost", "dropped" (Dropped and Refused alike: the event is gone for good) or
// "unknown".
std::string_view event_delivery_text(EventDelivery delivery);

// The crash event as the report left it: its id (none when none could be made) and its fate.
struct EventFate {
  std::optional<std::string> event_id{};
  EventDelivery delivery = EventDelivery::Unknown;
  std::string refusal{};  // why a Refused event was refused

  friend bool operator==(const EventFate&, const EventFate&) = default;
};

struct CrashRecord {
  // The session and version of the Wanderly as the launcher named them (text, UTF-8).
  std::string session_id{};
  std::string wanderly_version{};
  std::uint32_t pid = 0;
  // The process that ended: its start on the boot-time clock (absent when it could not be read)
  // and the boot it ran in (empty when unknown). With the pid they name it; a pid is reused.
  std::optional<std::chrono::nanoseconds> started{};
  std::string boot_id{};
  platform::ExitStatus exit{};
  // When the watchdog woke to the end: on the boot-time clock, and on the wall clock.
  std::chrono::nanoseconds woke{0};
  std::chrono::system_clock::time_point woke_at{};
  CrashContext context{};
  // Whether the user switched the crash dialog off; read when the crash is handed off.
  bool dialog_suppressed = false;
  // The crash event; none when no report ran (analytics skipped).
  std::optional<EventFate> event{};
  // Where it crashed, read from its core after the end: the core file's absolute path (none when
  // no core was found), and the crashing thread's frames, innermost first (none without a core).
  std::optional<std::string> core_dump{};
  std::optional<std::vector<CrashFrame>> crash_frames{};

  friend bool operator==(const CrashRecord&, const CrashRecord&) = default;
};

// "crashed_at" of the attachment: whole seconds since the Unix epoch at the wake-up, never
// negative.
std::int64_t crashed_at(const CrashRecord& record);

}  // namespace oak::crash
