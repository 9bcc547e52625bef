// The report program's part of `oak_watchdog --check`: the findings that need the libraries only
// the report links, the analytics queue file (SQLite) and the tracking endpoint (HTTPS). They
// change no file and send no event.
#pragma once

#include "crash/check_line.h"

namespace oak::report {

using crash::Findings;

// The queue: whether analytics_queue.db can be opened here or another process holds it (the
// launcher keeps it while it runs), how many rows wait in it and how old the oldest is. Opened
// read-only and never created; a link or anything but a regular file is not opened.
Findings check_queue();

// The tracking endpoint: its URL, and whether its host resolves and a TCP connection and a TLS
// handshake complete within 5 s, with the trust store and proxy settings a report uses.
Findings check_endpoint();

}  // namespace oak::report
