// The watchdog's side of the crash frames helper: what it reads of the game when its watch
// begins (what cannot be read once the game has ended), and the helper of this installation,
// opened when the watchdog starts and started through that descriptor after a crash, with a
// bound. Whatever the helper does (fails, crashes, hangs, answers nonsense), the caller gets
// either a checked answer or one line saying why there are no frames, within the bound.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/error.h"
#include "crash/crash_record.h"
#include "crash/frames_protocol.h"
#include "platform/pinned_program.h"

namespace oak::watchdog {

// What the watchdog reads of the game at attach, through its /proc folder. Each part that cannot
// be read stays unknown; reading costs a few small reads once, and nothing while waiting.
struct GameProbe {
  pid_t pid = 0;
  uid_t uid = 0;  // the file-system ids, which own the files the game writes (its core)
  gid_t gid = 0;
  std::string comm;
  std::optional<std::string> executable;
  std::optional<std::string> working_directory;
  std::optional<std::uint64_t> core_limit;  // soft RLIMIT_CORE; 2^64-1 for unlimited
};

// Reads the probe of the running process `pid`. Fails with the errno code of opening its /proc
// folder or reading its status (ESRCH, ENOENT once it has ended).
std::expected<GameProbe, int> probe_game(pid_t pid);

// Why there are no frames: the helper was not available (could not be opened at start, or not
// started), did not answer within the bound, ended without answering, or answered something
// that is not a valid answer.
enum class FramesFailure { NotAvailable, TimedOut, Crashed, BrokenAnswer };
struct FramesUnavailable {
  FramesFailure kind;
  std::string why;  // one line
};
using FramesOutcome = std::expected<crash::FramesAnswer, FramesUnavailable>;

class FramesRunner {
 public:
  // Opens the helper that came with this executable (<prefix>/libexec/oak_watchdog/ beside
  // <prefix>/bin). One that cannot be opened is logged at WARN, target oak_watchdog; run then
  // answers NotAvailable. Main thread, at start.
  static FramesRunner open_at_start();
  // Opens the helper at `path`; never fails (run answers NotAvailable with the reason).
  static FramesRunner open(std::string path);

  // After the game has ended: starts the helper with what `game` and the end tell, and waits for
  // its answer at most crash::RUNNER_BOUND on the monotonic clock (plus the kill grace of a
  // helper that SIGKILL does not end at once), then kills and reaps it. `start_unix_ns` is the
  // game's start on the wall clock. Main thread; blocks it.
  FramesOutcome run(const GameProbe& game, std::int64_t start_unix_ns, int signal,
                    bool core_dumped) const;

 private:
  FramesRunner(std::string path, Result<platform::PinnedProgram> program)
      : path_(std::move(path)), program_(std::move(program)) {}
  std::string path_;
  Result<platform::PinnedProgram> program_;
};

// Where the game crashed, into `record`: where its end has the core bit, the helper finds the core
// and unwinds the crashing thread; `core_dump` and `crash_frames` stay unset otherwise. Logs one
// INFO line that names the core and the innermost frame, or says why there is none. `game` is
// the probe read at attach (none when it could not be read). Main thread; blocks it at most the
// helper's bound.
void read_where_it_crashed(crash::CrashRecord& record, const FramesRunner& runner,
                           const std::optional<GameProbe>& game);

}  // namespace oak::watchdog
