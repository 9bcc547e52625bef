// The lines of `oak_watchdog --check`: one finding each, marked ok, warn or fail. Both programs
// print them, the watchdog its own findings and the report program those that need the network
// and the queue, so that one reader sees one list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace oak::crash {

enum class Mark { Ok, Warn, Fail };

// "<mark> <subject>: <text>", the mark padded to four columns ("ok  ", "warn", "fail").
std::string check_line(Mark mark, std::string_view subject, std::string_view text);

// The findings of one program, in order.
struct Findings {
  std::vector<std::string> lines;  // check_line texts, in order
  bool failed = false;             // whether any of them is a fail
};

// Adds the check_line of a finding to `findings`.
void add(Findings& findings, Mark mark, std::string_view subject, std::string_view text);

// A byte count as people read free space: "812 KiB", "3.4 GiB".
std::string size_text(unsigned long long bytes);

}  // namespace oak::crash
