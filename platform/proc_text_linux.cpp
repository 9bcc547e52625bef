#include "platform/proc_text_linux.h"

#include <charconv>

namespace oak::platform {

std::uint32_t thread_group_id(std::string_view status) {
  constexpr std::string_view KEY = "\nTgid:";
  const std::size_t at = status.find(KEY);
  if (at == std::string_view::npos) return 0;
  status.remove_prefix(at + KEY.size());
  while (!status.empty() && (status.front() == ' ' || status.front() == '\t')) {
    status.remove_prefix(1);
  }
  std::uint32_t tgid = 0;
  std::from_chars(status.data(), status.data() + status.size(), tgid);
  return tgid;
}

std::optional<std::string_view> stat_field(std::string_view stat, int number) {
  const std::size_t name_end = stat.rfind(')');
  if (number < 3 || name_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(name_end + 1);
  for (int field = 3;; ++field) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const std::string_view value = rest.substr(0, rest.find_first_of(" \n"));
    if (value.empty()) return std::nullopt;
    if (field == number) return value;
    rest.remove_prefix(value.size());
  }
}

bool is_connector_name(std::string_view name) {
  if (!name.starts_with("card")) return false;
  name.remove_prefix(4);
  const std::size_t digits = name.find_first_not_of("0123456789");
  return digits != 0 && digits != std::string_view::npos && name[digits] == '-' &&
         digits + 1 < name.size();
}

std::optional<DisplayMode> first_mode(std::string_view modes) {
  const char* const end = modes.data() + modes.size();
  DisplayMode mode{};
  auto [after_width, width_error] = std::from_chars(modes.data(), end, mode.width);
  if (width_error != std::errc() || after_width == end || *after_width != 'x') return std::nullopt;
  auto [after_height, height_error] = std::from_chars(after_width + 1, end, mode.height);
  if (height_error != std::errc()) return std::nullopt;
  if (mode.width == 0 || mode.height == 0) return std::nullopt;
  return mode;
}

bool has_devtype(std::string_view uevent, std::string_view devtype) {
  while (!uevent.empty()) {
    const std::size_t end = uevent.find('\n');
    std::string_view line = uevent.substr(0, end);
    if (line.starts_with("DEVTYPE=") && line.substr(8) == devtype) return true;
    if (end == std::string_view::npos) break;
    uevent.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace oak::platform
