// What the watchdog hands to its crash frames helper after a crash, and what the helper answers:
// one small JSON document each way, on the helper's standard input and on its answer stream.
// Plain, versioned data, written and read side by side here so that the two programs never
// disagree on a key.
//
// The request carries what only the watchdog knows, read while the game still ran or when it
// ended (the working directory cannot be read once the process is gone):
//
//   {"version": 1, "pid": 4242, "start_unix_ns": 1765000000000000000, "uid": 1000,
//    "gid": 1000, "comm": "Wanderly", "executable": "/opt/wanderly/Wanderly",
//    "working_directory": "/home/ada/.wanderly", "signal": 11, "core_dumped": true,
//    "core_limit": 18446744073709551615}
//
// "core_limit" is the soft RLIMIT_CORE in bytes (the kernel's own figure, so unlimited is
// 2^64-1), or null when it could not be read. "executable" and "working_directory" are null when
// unknown. Paths whose bytes are not UTF-8 travel with U+FFFD in place of the bad bytes; the
// helper then finds no file by them.
//
// The answer:
//
//   {"version": 1, "core_dump": "/home/ada/.wanderly/core", "reason": null,
//    "crash_frames": [{"function": "render_frame", "module": "Wanderly",
//                      "build_id": "5f0c...", "module_offset": 4441}, ...]}
//
// "core_dump" is the core's absolute path, or null with a one-line "reason" saying why there is
// none (or, with a core, why there are no frames). Frames come innermost first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace oak::crash {

inline constexpr int FRAMES_PROTOCOL_VERSION = 1;

// The helper program's file name; it lies beside the crash event report program.
inline constexpr std::string_view FRAMES_PROGRAM = "oak_crash_frames";

// The helper's own bound, on the monotonic clock from its start, and the watchdog's bound on the
// helper (from the helper's start to its answer). The helper stops itself first so that it can
// still say why it has no frames.
inline constexpr std::chrono::milliseconds HELPER_BOUND{1400};
inline constexpr std::chrono::milliseconds RUNNER_BOUND{1500};
// Where the kernel pipes cores to systemd-coredump, the core is stored a moment after the end:
// both bounds grow by the time the helper waits for it to land in the store.
inline constexpr std::chrono::milliseconds STORE_WAIT{2000};

// Whether `pattern` (the content of core_pattern) pipes cores to systemd-coredump.
bool pipes_to_systemd_coredump(std::string_view pattern);

// The most frames an answer carries, and the most bytes a request or an answer may have.
inline constexpr std::size_t MAX_FRAMES = 32;
inline constexpr std::size_t MAX_DOCUMENT_SIZE = 64 * 1024;

struct FramesRequest {
  pid_t pid = 0;
  std::int64_t start_unix_ns = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string comm;
  std::optional<std::string> executable;
  std::optional<std::string> working_directory;
  int signal = 0;
  bool core_dumped = false;
  std::optional<std::uint64_t> core_limit;

  friend bool operator==(const FramesRequest&, const FramesRequest&) = default;
};

struct CrashFrame {
  std::optional<std::string> function;
  std::string module;                   // the file name alone, without its folder
  std::optional<std::string> build_id;  // lower-case hex
  std::uint64_t module_offset = 0;

  friend bool operator==(const CrashFrame&, const CrashFrame&) = default;
};

struct FramesAnswer {
  std::optional<std::string> core_dump;
  std::optional<std::string> reason;
  std::vector<CrashFrame> crash_frames;

  friend bool operator==(const FramesAnswer&, const FramesAnswer&) = default;
};

// One frame as the answer and the attachment carry it ({"function", "module", "build_id",
// "module_offset"}), and back; fails with what is wrong with it.
nlohmann::ordered_json frame_json(const CrashFrame& frame);
Result<CrashFrame> frame_from_json(const nlohmann::json& item);

// A frame as the crash event carries it and the log names it: "render_frame (Wanderly+0x1159)",
// or "Wanderly+0x1159" where no symbol names the function. The module is a file name, never a
// folder.
std::string frame_text(const CrashFrame& frame);

std::string frames_request_text(const FramesRequest& request);
// Fails with what is wrong: not JSON, another version, a key missing or of the wrong type, a
// value out of range.
Result<FramesRequest> parse_frames_request(std::string_view text);

std::string frames_answer_text(const FramesAnswer& answer);
// Fails as parse_request does; an answer with more than MAX_FRAMES frames, or with neither a
// core nor a reason, is refused too.
Result<FramesAnswer> parse_frames_answer(std::string_view text);

}  // namespace oak::crash
