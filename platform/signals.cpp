#include "platform/signals.h"

namespace oak::platform {

constinit const SignalTable LINUX_SIGNALS = {
    .names = {"",         "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",  "SIGTRAP",   "SIGABRT",
              "SIGBUS",   "SIGFPE",  "SIGKILL",   "SIGUSR1", "SIGSEGV", "SIGUSR2",   "SIGPIPE",
              "SIGALRM",  "SIGTERM", "SIGSTKFLT", "SIGCHLD", "SIGCONT", "SIGSTOP",   "SIGTSTP",
              "SIGTTIN",  "SIGTTOU", "SIGURG",    "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF",
              "SIGWINCH", "SIGIO",   "SIGPWR",    "SIGSYS"},
    .continued = ContinuedRule::AllOnes,
    .sigcont = 18,
};

constinit const SignalTable MACOS_SIGNALS = {
    .names = {"",         "SIGHUP",  "SIGINT",  "SIGQUIT", "SIGILL",  "SIGTRAP",   "SIGABRT",
              "SIGEMT",   "SIGFPE",  "SIGKILL", "SIGBUS",  "SIGSEGV", "SIGSYS",    "SIGPIPE",
              "SIGALRM",  "SIGTERM", "SIGURG",  "SIGSTOP", "SIGTSTP", "SIGCONT",   "SIGCHLD",
              "SIGTTIN",  "SIGTTOU", "SIGIO",   "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF",
              "SIGWINCH", "SIGINFO", "SIGUSR1", "SIGUSR2"},
    .continued = ContinuedRule::SigcontInStopBits,
    .sigcont = 19,
};

}  // namespace oak::platform
