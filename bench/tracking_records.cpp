// The cost of the tracking records: writing and reading the JSON of one 1 KB Track record and of
// a full batch (about 400 KB), in MB/s of JSON text, and pushes per second into the batcher.
// Runs by hand and prints figures; there is nothing to pass or fail.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "tracking/batcher.h"
#include "tracking/message.h"

namespace {

using namespace oak::tracking;
using Clock = std::chrono::steady_clock;

// A record shaped like the crash event the watchdog sends, padded to `size` bytes of batch-entry
// text.
Track sample_track(std::size_t size, int index) {
  Track track{
      .user = UserId{"5f0c3a9e-2b8d-4c61-9d7e-0a1b2c3d4e5f"},
      .event = "WANDERLY_UNEXPECTED_EXIT",
      .properties = {{"session_id", fmt::format("session-{}", index)},
                     {"wanderly_version", "2.14.0"},
                     {"exit_code", "signal SIGSEGV (core dumped)"},
                     {"dialog_suppressed", false},
                     {"os", "linux"},
                     {"launcherVersion", "1.24.4"},
                     {"sessionId", "2a4f6c8e-1b3d-4f5a-8c7e-9d0b1a2c3e4f"},
                     {"appId", "oak-launcher-light"},
                     {"fp_cpu_count", 8},
                     {"fp_memory_gb", 15.6},
                     {"fp_platform", "linux-x86_64"},
                     {"fp_timezone", "Europe/Berlin"},
                     {"fp_language", "de-DE"},
                     {"fp_displays", "1920x1080@1.0"},
                     {"fp_hash", "9c1185a5c5e9fc54612808977ee8f548b2258d31"}},
      .timestamp = oak::DateTime{1709210096, 123'456'789, 0},
      .context = Json{{"network", {{"wifi", true}, {"cellular", false}}}},
  };
  std::string entry;
  write_batch_message_to(entry, track).value();
  const std::size_t base = entry.size();
  // `,"padding":""` is 13 bytes.
  if (base + 13 < size) track.properties["padding"] = std::string(size - base - 13, 'x');
  return track;
}

// Runs `step` until at least `seconds` have passed; returns the calls per second.
template <typename Step>
double rate(double seconds, Step&& step) {
  std::uint64_t calls = 0;
  const auto start = Clock::now();
  std::chrono::duration<double> elapsed{};
  do {
    for (int i = 0; i < 16; ++i) step();
    calls += 16;
    elapsed = Clock::now() - start;
  } while (elapsed.count() < seconds);
  return static_cast<double>(calls) / elapsed.count();
}

std::uint64_t sink = 0;

void measure(const char* name, const Message& message, double seconds) {
  const std::string text = write_message(message).value();
  std::string out;
  const double writes = rate(seconds, [&] {
    out.clear();
    out.reserve(128);
    if (write_message_to(out, message)) sink += out.size();
  });
  const double reads = rate(seconds, [&] {
    if (const auto read = read_message(text)) sink += read->index();
  });
  const double megabytes = static_cast<double>(text.size()) / 1e6;
  fmt::print(
      "{:<22} {:>9} bytes   write {:8.1f} MB/s ({:9.0f}/s)   read {:7.1f} MB/s ({:8.0f}/s)\n", name,
      text.size(), writes * megabytes, writes, reads * megabytes, reads);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 2.0;

  measure("1 KB Track", sample_track(1000, 0), seconds);

  Batcher batcher(Json{{"direct", true}});
  int index = 0;
  while (true) {
    const auto pushed = batcher.push(sample_track(1000, index++));
    if (!pushed || std::holds_alternative<Batcher::Full>(*pushed)) break;
  }
  const std::size_t records = batcher.size();
  const Message batch = std::move(batcher).into_message();
  measure(fmt::format("batch of {} records", records).c_str(), batch, seconds);

  // Pushes of fresh copies of 1 KB records, a new batcher whenever one is full; the copies are
  // made before the clock runs.
  std::vector<BatchMessage> pending;
  for (int i = 0; i < 4000; ++i) pending.emplace_back(sample_track(1000, i));
  std::uint64_t pushes = 0;
  std::chrono::duration<double> elapsed{};
  while (elapsed.count() < seconds) {
    std::vector<BatchMessage> round = pending;
    Batcher pushing(Json{{"direct", true}});
    const auto start = Clock::now();
    for (auto& record : round) {
      auto pushed = pushing.push(std::move(record));
      if (pushed && std::holds_alternative<Batcher::Full>(*pushed)) {
        sink += pushing.size();
        pushing = Batcher(Json{{"direct", true}});
        pushed = pushing.push(std::move(std::get<Batcher::Full>(*pushed).message));
      }
      ++pushes;
    }
    elapsed += Clock::now() - start;
  }
  fmt::print("{:<22} {:>15.0f} pushes/s of 1 KB records ({:.1f} MB/s measured)\n", "batcher push",
             static_cast<double>(pushes) / elapsed.count(),
             static_cast<double>(pushes) * 1001 / 1e6 / elapsed.count());
  return sink == 42 ? 1 : 0;
}
