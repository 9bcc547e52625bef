// The readers of the text that the kernel shows in /proc and /sys. They take the file's content
// and never touch the file system, so that they can be tested and fuzzed on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace oak::platform {

// The value of the "Tgid:" line of /proc/<pid>/status; 0 when there is none.
std::uint32_t thread_group_id(std::string_view status);

// Field `number` (counted from 1, as proc(5) does) of the content of a /proc/<pid>/stat file.
// The name, field 2, is skipped whatever it holds: it sits in parentheses and may itself contain
// spaces and parentheses, so the plain fields are counted from the last ')'. Absent when the
// content has fewer fields. Only fields 3 and later can be asked for.
std::optional<std::string_view> stat_field(std::string_view stat, int number);

// Whether a folder of /sys/class/drm is a connector: card<N>-<connector>, for example
// card0-HDMI-A-1. The card folders themselves (card0) and render nodes are no outputs.
bool is_connector_name(std::string_view name);

struct DisplayMode {
  std::uint32_t width;
  std::uint32_t height;
};

// The mode at the start of a connector's "modes" file, written "<width>x<height>" and possibly
// followed by a suffix such as "i" for interlaced modes; nothing when it does not read or a side
// is 0.
std::optional<DisplayMode> first_mode(std::string_view modes);

// Whether the uevent file holds the line "DEVTYPE=<devtype>".
bool has_devtype(std::string_view uevent, std::string_view devtype);

}  // namespace oak::platform
