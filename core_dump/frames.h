// The crashing thread's frames, unwound from a core file with elfutils' libdwfl, from the core and
// the module files still on disk. Nothing is fetched from anywhere: the module files are opened
// by the paths the core names, and separate debugging information is never looked for, so a
// stripped module gives its offset and build id alone.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "crash/frames_protocol.h"

namespace oak::core_dump {

// What the watchdog asks and the helper answers (crash/frames_protocol.h).
using crash::CrashFrame;
using crash::FramesAnswer;
using crash::FramesRequest;
using crash::MAX_FRAMES;

// The frames of the core's first thread (the one whose signal wrote the core), innermost first,
// at most MAX_FRAMES. Stops at `deadline` with the frames unwound so far. `core_fd` stays the
// caller's; `executable` is the game's path, a hint for the main module. Fails with libdwfl's
// message when the core cannot be read or no frame at all can be unwound.
Result<std::vector<CrashFrame>> crashing_thread_frames(
    int core_fd, const std::optional<std::string>& executable,
    std::chrono::steady_clock::time_point deadline);

}  // namespace oak::core_dump
