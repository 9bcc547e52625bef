#include "watchdog/frames_runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>

#include "base/fd.h"
#include "base/file.h"
#include "base/log.h"
#include "base/utf8.h"
#include "platform/proc_linux.h"
#include "platform/signals.h"
#include "watchdog/command_line.h"
#include "watchdog/report_runner.h"

namespace oak::watchdog {
namespace {

// Whether `signal`, unhandled, ends a process with a core (signal(7): the "Core" action).
bool dumps_core_by_default(int signal) {
  switch (signal) {
    case SIGQUIT:
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGSEGV:
    case SIGXCPU:
    case SIGXFSZ:
    case SIGSYS:
      return true;
    default:
      return false;
  }
}

using crash::FramesAnswer;

// The fourth figure of a "Uid:" or "Gid:" line of /proc/<pid>/status: the file-system id.
std::optional<std::uint32_t> file_system_id(std::string_view status, std::string_view key) {
  for (std::size_t at = 0; at < status.size();) {
    const std::size_t end = std::min(status.find('\n', at), status.size());
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    std::uint32_t id = 0;
    for (int field = 0; field < 4; ++field) {
      const std::size_t first = line.find_first_not_of(" \t");
      if (first == std::string_view::npos) return {};
      line.remove_prefix(first);
      const auto [next, error] = std::from_chars(line.data(), line.data() + line.size(), id);
      if (error != std::errc()) return {};
      line.remove_prefix(static_cast<std::size_t>(next - line.data()));
    }
    return id;
  }
  return {};
}

// The soft figure of the "Max core file size" line of /proc/<pid>/limits.
std::optional<std::uint64_t> soft_core_limit(std::string_view limits) {
  constexpr std::string_view KEY = "Max core file size";
  const std::size_t at = limits.find(KEY);
  if (at == std::string_view::npos) return {};
  std::string_view rest = limits.substr(at + KEY.size());
  const std::size_t first = rest.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  rest.remove_prefix(first);
  if (rest.starts_with("unlimited")) return std::numeric_limits<std::uint64_t>::max();
  std::uint64_t bytes = 0;
  const auto [next, error] = std::from_chars(rest.data(), rest.data() + rest.size(), bytes);
  if (error != std::errc()) return {};
  return bytes;
}

// The request as the helper's standard input: a memory file written whole before the start, so
// that a helper that never reads cannot block the watchdog.
std::expected<UniqueFd, int> request_input(const crash::FramesRequest& request) {
  UniqueFd input(::memfd_create("oak-crash-frames-request", MFD_CLOEXEC));
  if (!input.valid()) return std::unexpected(errno);
  if (!write_all(input.get(), crash::frames_request_text(request))) return std::unexpected(EIO);
  if (::lseek(input.get(), 0, SEEK_SET) != 0) return std::unexpected(errno);
  return input;
}

std::string bound_text() {
  return fmt::format("{} s", static_cast<double>(crash::RUNNER_BOUND.count()) / 1000.0);
}

FramesOutcome unavailable(FramesFailure kind, std::string why) {
  return std::unexpected(FramesUnavailable{kind, std::move(why)});
}

}  // namespace

std::expected<GameProbe, int> probe_game(pid_t pid) {
  auto folder = platform::open_proc_folder(pid);
  if (!folder) return std::unexpected(folder.error());
  auto status = read_file_at(folder->get(), "status");
  if (!status) return std::unexpected(status.error());
  GameProbe game;
  game.pid = pid;
  game.uid = file_system_id(*status, "Uid:").value_or(::getuid());
  game.gid = file_system_id(*status, "Gid:").value_or(::getgid());
  if (auto comm = read_file_at(folder->get(), "comm")) {
    if (comm->ends_with('\n')) comm->pop_back();
    game.comm = std::move(*comm);
  }
  if (auto executable = read_link_at(folder->get(), "exe"))
    game.executable = std::move(*executable);
  if (auto folder_path = read_link_at(folder->get(), "cwd")) {
    game.working_directory = std::move(*folder_path);
  }
  if (auto limits = read_file_at(folder->get(), "limits"))
    game.core_limit = soft_core_limit(*limits);
  return game;
}

FramesRunner FramesRunner::open_at_start() {
  auto report = report_program_path();
  if (!report) {
    const std::string reason = report.error().full_form();
    log::warn(TARGET, "Cannot find the crash frames helper; crashes will have no frames: {}",
              reason);
    return FramesRunner(std::string(crash::FRAMES_PROGRAM), fail(std::move(reason)));
  }
  std::string path =
      (std::filesystem::path(*report).parent_path() / crash::FRAMES_PROGRAM).string();
  FramesRunner runner = open(std::move(path));
  if (!runner.program_) {
    log::warn(TARGET, "Cannot open the crash frames helper {}; crashes will have no frames: {}",
              to_utf8_lossy(runner.path_), runner.program_.error().full_form());
  }
  return runner;
}

FramesRunner FramesRunner::open(std::string path) {
  auto program = platform::PinnedProgram::open(path);
  if (!program) {
    Error error(errno_text(program.error()));
    return FramesRunner(std::move(path), fail(std::move(error)));
  }
  return FramesRunner(std::move(path), std::move(*program));
}

FramesOutcome FramesRunner::run(const GameProbe& game, std::int64_t start_unix_ns, int signal,
                                bool core_dumped) const {
  // systemd-coredump stores the core a moment after the end; the helper waits for it.
  const auto pattern = read_file_at(AT_FDCWD, "/proc/sys/kernel/core_pattern");
  const auto bound = crash::RUNNER_BOUND + (pattern && crash::pipes_to_systemd_coredump(*pattern)
                                                ? crash::STORE_WAIT
                                                : std::chrono::milliseconds(0));
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const std::string program = to_utf8_lossy(path_);
  const auto not_started = [&](std::string why) {
    return unavailable(FramesFailure::NotAvailable,
                       fmt::format("the crash frames helper {} {}", program, why));
  };
  if (!program_) {
    return not_started(fmt::format("was not available at start: {}", program_.error().full_form()));
  }
  const crash::FramesRequest request{
      .pid = game.pid,
      .start_unix_ns = start_unix_ns,
      .uid = game.uid,
      .gid = game.gid,
      .comm = game.comm,
      .executable = game.executable,
      .working_directory = game.working_directory,
      .signal = signal,
      .core_dumped = core_dumped,
      .core_limit = game.core_limit,
  };
  const auto cannot_start = [&](int code) {
    return not_started(fmt::format("could not be started: {}", errno_text(code)));
  };
  auto input = request_input(request);
  if (!input) return cannot_start(input.error());
  // Only the watchdog's end is non-blocking: the helper writes its answer whole and may wait
  // while the watchdog reads.
  int answer_pipe[2];
  if (::pipe2(answer_pipe, O_CLOEXEC) != 0) return cannot_start(errno);
  const UniqueFd answer_read(answer_pipe[0]);
  UniqueFd answer_write(answer_pipe[1]);
  if (::fcntl(answer_read.get(), F_SETFL, O_NONBLOCK) != 0) return cannot_start(errno);
  const int passed[] = {answer_write.get()};
  auto child = program_->start({fmt::format("--answer-fd={}", platform::PinnedProgram::PASSED_FD)},
                               input->get(), passed, deadline);
  answer_write.reset();
  if (!child) return cannot_start(child.error());

  // The answer is read as it comes, so that the helper never waits on a full pipe, until its end
  // of the pipe closes, the answer is larger than any valid one, or the bound.
  std::string answer;
  bool complete = false;
  while (answer.size() <= crash::MAX_DOCUMENT_SIZE) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready = {answer_read.get(), POLLIN, 0};
    const int count = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    char buffer[4096];
    const ssize_t read = ::read(answer_read.get(), buffer, sizeof buffer);
    if (read < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (read <= 0) {
      complete = read == 0;
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(read));
  }
  // A helper that answered ends at once; one that did not is killed now or at the bound.
  auto end = child->wait(complete ? deadline : std::chrono::steady_clock::now());
  if (!end) {
    return unavailable(FramesFailure::Crashed,
                       fmt::format("the crash frames helper could not be waited for: {}",
                                   errno_text(end.error())));
  }
  if (std::holds_alternative<platform::ChildTimedOut>(*end) ||
      std::holds_alternative<platform::ChildLeftBehind>(*end)) {
    if (answer.size() > crash::MAX_DOCUMENT_SIZE) {
      return unavailable(FramesFailure::BrokenAnswer,
                         "the crash frames helper answered more than an answer can hold");
    }
    return unavailable(
        FramesFailure::TimedOut,
        fmt::format("the crash frames helper did not answer within {}{}", bound_text(),
                    std::holds_alternative<platform::ChildLeftBehind>(*end)
                        ? " and could not be stopped"
                        : ""));
  }
  const auto& ended = std::get<platform::ExitStatus>(*end);
  if (ended.signal != 0) {
    return unavailable(FramesFailure::Crashed, fmt::format("the crash frames helper ended by {}",
                                                           platform::signal_text(ended.signal)));
  }
  const int status = ended.code;
  if (status != 0) {
    return unavailable(FramesFailure::Crashed,
                       fmt::format("the crash frames helper ended with status {}", status));
  }
  auto parsed = crash::parse_frames_answer(answer);
  if (!parsed) {
    return unavailable(FramesFailure::BrokenAnswer,
                       fmt::format("the crash frames helper gave a broken answer: {}",
                                   parsed.error().full_form()));
  }
  return std::move(*parsed);
}

void read_where_it_crashed(crash::CrashRecord& record, const FramesRunner& runner,
                           const std::optional<GameProbe>& game) {
  const auto no_core = [&](std::string_view why) {
    log::info(TARGET, "No core dump of Wanderly pid {}: {}", record.pid, why);
  };
  // The kernel's report of an end can lack the core bit although a core was written: a crash in
  // another thread than the main one, whose parent reaps it at once, reads as a plain signal on
  // the pidfd now and then. A signal whose default action writes a core is therefore looked into
  // whatever the bit says; the helper takes only a core of this pid made after its start.
  if (!record.exit.core_dumped) {
    if (!dumps_core_by_default(record.exit.signal)) {
      no_core("its end has no core bit");
      return;
    }
    if (game && game->core_limit == 0u) {
      no_core("its core size limit is 0");
      return;
    }
  }
  if (!game) {
    no_core("what the core is found by could not be read when the watch began");
    return;
  }
  // The start on the wall clock, from its distance to the wake-up on the boot-time clock.
  std::int64_t start_unix_ns = 0;
  if (record.started) {
    const auto ran = record.woke - *record.started;
    start_unix_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        record.woke_at.time_since_epoch() - ran)
                        .count();
  }
  auto answer = runner.run(*game, start_unix_ns, record.exit.signal, true);
  if (!answer) {
    // The helper failed or ran out of time: a core may be there, but the crash goes on without it.
    log::info(TARGET, "No core dump or frames of Wanderly pid {}: {}", record.pid,
              answer.error().why);
    return;
  }
  if (!answer->core_dump) {
    no_core(answer->reason.value_or("not found"));
    return;
  }
  record.core_dump = answer->core_dump;
  record.crash_frames = std::move(answer->crash_frames);
  if (record.crash_frames->empty()) {
    log::info(TARGET, "Core dump of Wanderly pid {}: {}; no frames: {}", record.pid,
              *record.core_dump, answer->reason.value_or("none unwound"));
  } else {
    log::info(TARGET, "Core dump of Wanderly pid {}: {}; it crashed in {}", record.pid,
              *record.core_dump, crash::frame_text(record.crash_frames->front()));
  }
}

}  // namespace oak::watchdog
