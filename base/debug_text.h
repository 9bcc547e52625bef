// Text quoted for debug output in log lines, such as the lists of arguments and the launch
// options record.
#pragma once

#include <string>
#include <string_view>

namespace oak {

// `text` in double quotes. Inside, '"' and '\' get a backslash; tab, carriage return, line feed
// and NUL are written \t, \r, \n and \0; every other non-printable character as \u{hex}
// (lower-case, no leading zeros). Non-printable are the C0 and C1 controls, U+007F, and the
// invisible format and separator characters (soft hyphen, bidirectional marks and controls,
// zero-width characters, line and paragraph separators, the byte order mark and the interlinear
// annotation controls). Everything else, including all other non-ASCII text, stays as it is.
// `text` is expected to be UTF-8; a sequence that is not is written as U+FFFD, so the result is
// always valid UTF-8.
std::string quote_debug(std::string_view text);

// `text` made safe to interpolate into one log line: tab, carriage return and line feed are
// written \t, \r and \n, every other C0 control, U+007F, every C1 control and the
// bidirectional embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069) as \u
// followed by four lower-case hexadecimal digits (the ESC of a terminal sequence is \u001b), and
// each byte of a sequence that is not UTF-8 as \x and two lower-case hexadecimal digits, since a
// lone byte from 0x80 to 0x9F is a C1 control to an 8-bit terminal. Everything else, backslashes
// and all other non-ASCII text included, stays as it is, so text without these comes back
// unchanged, and a record can never spill onto a second line, drive the terminal or be displayed
// in another order than it is written.
std::string escape_controls(std::string_view text);

}  // namespace oak
