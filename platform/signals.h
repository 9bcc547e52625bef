// How the host numbers its signals, as data, so that the description logic above it stays the
// same whatever the numbering.
#pragma once

#include <signal.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oak::platform {

struct SignalTable {
  // names[n] is the symbolic name of signal n for n from 1 to 31; names[0] is empty.
  std::array<std::string_view, 32> names;
  // The real-time signals above the table, as the C library numbers them for programs: from
  // `realtime_min` to `realtime_max`. Numbers from 32 up to `realtime_min` exist but are kept by
  // the C library for itself and have no name.
  int realtime_min;
  int realtime_max;
};

// Linux's numbering, the one host this program is built for.
extern const SignalTable LINUX_SIGNALS;

// The name of signal `number` by the rules of `signals`: the table's name from 1 to 31; above
// it, as bash's `kill -l` names real-time signals: "SIGRTMIN", "SIGRTMIN+n" for the lower half,
// "SIGRTMAX-n" for the upper half, "SIGRTMAX"; and the bare number ("32") for a number below
// `realtime_min` that the host has but does not name. None for a number the host does not have.
std::optional<std::string> signal_name(const SignalTable& signals, int number);

// The signals of `signals` whose default action ends the process although they carry no request
// to stop: SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT and SIGXCPU
// where the table has them, and the real-time signals from `realtime_min` to `realtime_max`; in
// ascending order. The faults (SIGSEGV, SIGBUS, ...) are not among them: they are raised by the
// process itself and cannot be held back. Nor is SIGXFSZ: the process's own writes beyond the
// file-size limit raise it, so it is ignored rather than taken (the write then fails with EFBIG),
// lest each logged signal raise the next one.
std::vector<int> stray_signals(const SignalTable& signals);

// A signal of this host as a log line names it: its name ("SIGTERM", "SIGRTMIN+2"), or
// "signal N" for one without a name.
std::string signal_text(int number);

// The termination signals (SIGTERM, SIGINT, SIGHUP, SIGQUIT), which stop the watch, and the
// stray signals of this host (stray_signals), which the watch logs and ignores.
sigset_t termination_signal_set();
sigset_t stray_signal_set();

// Takes one pending termination signal without waiting; its number, or none.
std::optional<int> take_termination_signal();

// Sets the signals of the calling thread as the watch needs them, whatever the process
// inherited: the mask becomes exactly the termination signals and the stray signals
// (stray_signals), which the watch takes instead of letting them end the process; SIGCHLD and
// the signals taken get their default dispositions (an ignored SIGCHLD would have the kernel
// reap this process's children before it can wait for them); SIGPIPE, SIGTTOU and SIGXFSZ are
// ignored, so that a closed pipe gives an error, a write to a terminal from a background process
// group goes through instead of stopping the process, and a write beyond the file-size limit
// fails with EFBIG instead of ending it. Threads started later inherit the mask, so call it
// before any thread is started. Children started through start_child and PinnedProgram get an
// empty mask and default dispositions.
void take_over_signals();

// Takes one pending stray signal without waiting; its number, or none.
std::optional<int> take_stray_signal();

}  // namespace oak::platform
