/*
 * Tells how long a process ran and whether the out-of-memory killer ended it, from readings taken
 * at two moments. at_attach reads the start time and the kill count, and keeps the counter's
 * descriptor open; at_end reads the counter again through it and passes both sets to
 * crash_context, which only calculates. A reading that failed stays an empty optional all the way
 * to context_text, which words it as unknown.
 */
#include "watchdog/crash_context.h"

#include <fmt/format.h>
#include <signal.h>

#include "platform/process_context.h"

namespace oak::watchdog {

CrashContext crash_context(std::optional<std::chrono::nanoseconds> started,
                           std::chrono::nanoseconds woke, std::optional<std::uint64_t> count_before,
                           std::optional<std::uint64_t> count_after, bool killed_by_sigkill) {
  CrashContext context;
  if (started) {
    const auto run = std::chrono::duration_cast<std::chrono::milliseconds>(woke - *started);
    // Clamped while still signed: a start after the wake-up would otherwise turn into a huge
    // unsigned run time.
    context.run_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(run.count(), 0));
  }
  // With either count absent, oom_killed stays empty, which means unknown and not false.
  if (count_before && count_after) {
    context.oom_killed = killed_by_sigkill && *count_after > *count_before;
  }
  return context;
}

std::string run_time_text(std::chrono::milliseconds run) {
  using namespace std::chrono;
  const auto total = run.count();
  if (total < 60'000) return fmt::format("{:.1f} s", static_cast<double>(total) / 1000.0);
  const auto hours = duration_cast<std::chrono::hours>(run).count();
  // The casts cut off fractions and the remainders split the total: 8043900 ms is 2 h, 134 % 60 =
  // 14 min and 8043 % 60 = 3 s.
  const auto minutes = duration_cast<std::chrono::minutes>(run).count() % 60;
  const auto seconds = duration_cast<std::chrono::seconds>(run).count() % 60;
  if (hours == 0) return fmt::format("{} min {} s", minutes, seconds);
  return fmt::format("{} h {} min {} s", hours, minutes, seconds);
}

std::string context_text(std::uint32_t pid, const CrashContext& context) {
  const std::string ran =
      context.run_ms
          ? fmt::format("ran for {}", run_time_text(std::chrono::milliseconds(*context.run_ms)))
          : std::string("ran for an unknown time");
  std::string oom;
  // This asks whether an answer exists; its value is tested in the next branch.
  if (!context.oom_killed) {
    oom = "whether the kernel's out-of-memory killer ended it is unknown";
  } else if (*context.oom_killed) {
    oom = "the kernel's out-of-memory killer ended it";
  } else {
    oom = "the kernel's out-of-memory killer did not end it";
  }
  return fmt::format("Wanderly pid {} {}; {}", pid, ran, oom);
}

CrashContextProbe CrashContextProbe::at_attach(int proc_folder) {
  CrashContextProbe probe;
  if (proc_folder < 0) return probe;
  probe.started_ = platform::process_start_time(proc_folder);
  if (auto counter = platform::open_oom_kill_counter(proc_folder)) {
    // Read before the descriptor is moved into the probe, as counter gives it up there.
    probe.count_before_ = platform::read_oom_kill_count(counter->get());
    probe.counter_ = std::move(*counter);
  }
  return probe;
}

CrashContext CrashContextProbe::at_end(std::chrono::nanoseconds woke,
                                       const platform::ExitStatus& exit) const {
  const std::optional<std::uint64_t> count_after =
      counter_.valid() ? platform::read_oom_kill_count(counter_.get()) : std::nullopt;
  return crash_context(started_, woke, count_before_, count_after, exit.signal == SIGKILL);
}

}  // namespace oak::watchdog
