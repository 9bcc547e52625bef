#include "platform/proc_text_linux.h"

#include <charconv>
#include <limits>
#include <vector>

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

namespace {

// Calls `visit` with each line of `text` (without its line feed) until it returns true.
template <typename Visit>
bool any_line(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (visit(text.substr(0, end))) return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

// Whether the comma-separated `list` holds `item` as one of its elements.
bool list_has(std::string_view list, std::string_view item) {
  for (;;) {
    const std::size_t comma = list.find(',');
    if (list.substr(0, comma) == item) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The hierarchy id, controller list and path of one line of /proc/<pid>/cgroup. The path is the
// rest of the line: it may itself hold colons.
struct CgroupLine {
  std::string_view hierarchy;
  std::string_view controllers;
  std::string_view path;
};

std::optional<CgroupLine> cgroup_line(std::string_view line) {
  const std::size_t first = line.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = line.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return CgroupLine{line.substr(0, first), line.substr(first + 1, second - first - 1),
                    line.substr(second + 1)};
}

// The part of `path` below `root` ("" when they are the same folder); absent when `path` is not
// inside `root`. Both are absolute.
std::optional<std::string_view> below_root(std::string_view path, std::string_view root) {
  if (root == "/") return path == "/" ? std::string_view() : path;
  if (!path.starts_with(root)) return std::nullopt;
  const std::string_view rest = path.substr(root.size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return rest;
}

// An absolute path whose components never climb: joined below a mount point it stays inside.
bool stays_inside(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (;;) {
    const std::size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

// The folder of the cgroup at `path` (as /proc/<pid>/cgroup shows it) under the mount among
// `mountinfo` that `wanted` accepts and whose root covers it most closely.
template <typename Wanted>
std::optional<std::string> mounted_cgroup_folder(std::string_view path, std::string_view mountinfo,
                                                 Wanted wanted) {
  if (!stays_inside(path)) return std::nullopt;
  std::optional<MountEntry> best;
  std::string_view best_rest;
  any_line(mountinfo, [&](std::string_view line) {
    auto mount = mountinfo_entry(line);
    if (!mount || !wanted(*mount)) return false;
    const auto rest = below_root(path, mount->root);
    if (rest && (!best || mount->root.size() > best->root.size())) {
      best_rest = *rest;
      best = std::move(mount);
    }
    return false;
  });
  if (!best) return std::nullopt;
  std::string folder = std::move(best->mount_point);
  while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  if (folder == "/") folder.clear();
  folder += best_rest;
  return folder;
}

}  // namespace

std::optional<std::chrono::nanoseconds> start_time_since_boot(std::string_view stat,
                                                              long ticks_per_second) {
  const auto field = stat_field(stat, 22);
  if (!field || ticks_per_second <= 0) return std::nullopt;
  const auto ticks = whole_number(*field);
  if (!ticks) return std::nullopt;
  // Whole seconds and the ticks left over apart, so that no product overflows whatever the
  // tick rate; a start beyond what the result holds (292 years) is no real one.
  const auto rate = static_cast<std::uint64_t>(ticks_per_second);
  const std::uint64_t seconds = *ticks / rate;
  const std::uint64_t rest = *ticks % rate;
  constexpr std::uint64_t NANOS = 1'000'000'000;
  constexpr auto MAX_SECONDS =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / NANOS - 1;
  if (seconds > MAX_SECONDS) return std::nullopt;
  const auto fraction =
      static_cast<std::uint64_t>(static_cast<unsigned __int128>(rest) * NANOS / rate);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * NANOS + fraction));
}

std::optional<std::uint64_t> oom_kill_count(std::string_view events) {
  std::optional<std::uint64_t> count;
  any_line(events, [&](std::string_view line) {
    constexpr std::string_view KEY = "oom_kill ";
    if (!line.starts_with(KEY)) return false;
    count = whole_number(line.substr(KEY.size()));
    return true;
  });
  return count;
}

std::optional<std::string_view> unified_cgroup_path(std::string_view proc_cgroup) {
  std::optional<std::string_view> path;
  any_line(proc_cgroup, [&](std::string_view text) {
    const auto line = cgroup_line(text);
    if (!line || line->hierarchy != "0" || !line->controllers.empty()) return false;
    path = line->path;
    return true;
  });
  return path;
}

std::optional<std::string_view> controller_cgroup_path(std::string_view proc_cgroup,
                                                       std::string_view controller) {
  std::optional<std::string_view> path;
  any_line(proc_cgroup, [&](std::string_view text) {
    const auto line = cgroup_line(text);
    if (!line || line->hierarchy == "0" || !list_has(line->controllers, controller)) return false;
    path = line->path;
    return true;
  });
  return path;
}

std::optional<MountEntry> mountinfo_entry(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t space = line.find(' ');
    fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  // Six fixed fields, any number of optional ones, "-", then the type, the source and the
  // options of the file system.
  constexpr std::size_t FIXED = 6;
  if (fields.size() < FIXED + 4) return std::nullopt;
  std::size_t separator = FIXED;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  if (fields.size() - separator != 4) return std::nullopt;
  return MountEntry{.root = unescape_mount_field(fields[3]),
                    .mount_point = unescape_mount_field(fields[4]),
                    .fstype = unescape_mount_field(fields[separator + 1]),
                    .super_options = unescape_mount_field(fields[separator + 3])};
}

std::string unescape_mount_field(std::string_view field) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string text;
  text.reserve(field.size());
  for (std::size_t at = 0; at < field.size(); ++at) {
    if (field[at] == '\\' && at + 3 < field.size() && octal(field[at + 1]) &&
        octal(field[at + 2]) && octal(field[at + 3]) && field[at + 1] <= '3') {
      text.push_back(static_cast<char>((field[at + 1] - '0') * 64 + (field[at + 2] - '0') * 8 +
                                       (field[at + 3] - '0')));
      at += 3;
    } else {
      text.push_back(field[at]);
    }
  }
  return text;
}

std::optional<std::string> oom_kill_counter_path(std::string_view proc_cgroup,
                                                 std::string_view mountinfo) {
  // A controller is bound to one hierarchy: where the v1 line names memory, the unified
  // hierarchy has no memory files, whatever is mounted.
  if (const auto v1 = controller_cgroup_path(proc_cgroup, "memory")) {
    const auto folder = mounted_cgroup_folder(*v1, mountinfo, [](const MountEntry& mount) {
      return mount.fstype == "cgroup" && list_has(mount.super_options, "memory");
    });
    if (!folder) return std::nullopt;
    return *folder + "/memory.oom_control";
  }
  const auto v2 = unified_cgroup_path(proc_cgroup);
  if (!v2) return std::nullopt;
  const auto folder = mounted_cgroup_folder(
      *v2, mountinfo, [](const MountEntry& mount) { return mount.fstype == "cgroup2"; });
  if (!folder) return std::nullopt;
  return *folder + "/memory.events";
}

}  // namespace oak::platform

namespace oak::platform {
namespace {

// Bits of the kernel's task flags (field 9): PF_EXITING as a thread starts to end, before its
// status is recorded; PF_SIGNALED as it takes the fatal signal that ends it, before a core is
// dumped.
constexpr unsigned long EXITING_FLAG = 0x4;
constexpr unsigned long SIGNALED_FLAG = 0x400;
// SIGKILL (9) in a pending-signal mask (field 31), signal n at bit n - 1.
constexpr unsigned long KILL_PENDING = 1ul << (9 - 1);

// A whole field of a stat text as a number; absent when it is missing or does not read whole.
template <typename Number>
std::optional<Number> stat_number(std::string_view stat, int number) {
  const auto field = stat_field(stat, number);
  if (!field) return std::nullopt;
  Number value{};
  const auto [end, error] = std::from_chars(field->data(), field->data() + field->size(), value);
  if (error != std::errc() || end != field->data() + field->size()) return std::nullopt;
  return value;
}

bool is_zombie(std::string_view stat) {
  const auto state = stat_field(stat, 3);
  return state && (*state == "Z" || *state == "X");
}

}  // namespace

std::optional<int> zombie_status(std::string_view stat) {
  if (!is_zombie(stat)) return std::nullopt;
  return stat_number<int>(stat, 52);
}

std::optional<int> ending_status(std::string_view stat) {
  if (is_zombie(stat)) return zombie_status(stat);
  const auto flags = stat_number<unsigned long>(stat, 9);
  const auto size = stat_field(stat, 23);
  const auto status = stat_number<int>(stat, 52);
  if (!flags || !size || !status || (*flags & EXITING_FLAG) == 0) return std::nullopt;
  if (*status == 0 && *size != "0") return std::nullopt;
  return status;
}

bool main_thread_ended_with_others_left(std::string_view stat) {
  const auto threads = stat_number<int>(stat, 20);
  return is_zombie(stat) && threads && *threads > 1;
}

std::optional<ThreadEnd> thread_end(std::string_view stat) {
  const auto flags = stat_number<unsigned long>(stat, 9);
  const auto pending = stat_number<unsigned long>(stat, 31);
  if (!flags || !pending) return std::nullopt;
  ThreadEnd end;
  end.ending = (*flags & (EXITING_FLAG | SIGNALED_FLAG)) != 0 || (*pending & KILL_PENDING) != 0;
  if ((*flags & EXITING_FLAG) != 0) end.status = stat_number<int>(stat, 52);
  return end;
}

EndDecision decide_end(std::string_view main_thread, std::span<const std::string_view> others,
                       bool main_thread_first_seen) {
  using Kind = EndDecision::Kind;
  if (main_thread_ended_with_others_left(main_thread)) {
    std::optional<int> carried;
    for (const std::string_view other : others) {
      const auto end = thread_end(other);
      if (!end) continue;
      // One thread that goes on keeps the process alive: the main thread ended on its own.
      if (!end->ending) return {.kind = Kind::MainThreadFirst};
      if (end->status) carried = end->status;
    }
    if (carried) return {.kind = Kind::Status, .status = *carried, .from_other_threads = true};
    return {.kind = main_thread_first_seen ? Kind::MainThreadFirst : Kind::NoAnswerYet};
  }
  // The entry's own status is the process's only if its main thread did not end first.
  if (main_thread_first_seen) return {.kind = Kind::MainThreadFirst};
  if (const auto status = ending_status(main_thread)) {
    return {.kind = Kind::Status, .status = *status};
  }
  return {};
}

}  // namespace oak::platform
