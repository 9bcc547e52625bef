// Where the kernel put a crashed process's core, from its core_pattern and core_uses_pid: the
// pure part of finding a core. It takes the pattern as read and what the watchdog knew of the
// process, and says either which program or socket received the core, or in which folder a file
// of which name would be: each specifier the watchdog can know is expanded, and the others (the
// time, the crashing thread's id, the CPU, the dump mode) become wildcards for a look in that
// folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crash/core_destination.h"
#include "crash/frames_protocol.h"

namespace oak::core_dump {

// What the watchdog asks and the helper answers (crash/frames_protocol.h).
using crash::CrashFrame;
using crash::FramesAnswer;
using crash::FramesRequest;
using crash::MAX_FRAMES;
// Where this machine's cores go (crash/core_destination.h).
using crash::core_destination;
using crash::CoreDestination;
using crash::CoreFilePattern;
using crash::CoreNowhere;
using crash::CorePipe;
using crash::CoreSocket;

// A file name with wildcards, each of which stands for one or more characters.
class NamePattern {
 public:
  void add_text(std::string_view text);
  void add_wildcard(std::string_view specifier);

  bool has_wildcards() const;
  // The name itself, when it has no wildcards.
  std::string literal() const;
  bool matches(std::string_view name) const;
  // The pattern as written, with each wildcard shown as its specifier ("core.%t").
  std::string shown() const;

  friend bool operator==(const NamePattern&, const NamePattern&) = default;

 private:
  struct Piece {
    std::string text;
    bool wildcard = false;
    friend bool operator==(const Piece&, const Piece&) = default;
  };
  std::vector<Piece> pieces_;
};

// The core went to a file in `folder` (absolute, without a trailing slash unless it is "/")
// whose name matches `name`.
struct CoreFile {
  std::string folder;
  NamePattern name;
  friend bool operator==(const CoreFile&, const CoreFile&) = default;
};
using CoreLocation = std::variant<CoreFile, CorePipe, CoreSocket, CoreNowhere>;

// `pattern` is the content of /proc/sys/kernel/core_pattern (one trailing newline is ignored),
// `uses_pid` that of core_uses_pid, `hostname` this machine's name. The pipe, socket and nowhere
// cases are core_destination's.
CoreLocation core_location(std::string_view pattern, bool uses_pid, const FramesRequest& process,
                           std::string_view hostname);

}  // namespace oak::core_dump
