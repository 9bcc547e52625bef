// The log target of both programs' lines: the report's lines stand in the watchdog's log as its
// own.
#pragma once

#include <string_view>

namespace oak::crash {

inline constexpr std::string_view LOG_TARGET = "oak_watchdog";

}  // namespace oak::crash
