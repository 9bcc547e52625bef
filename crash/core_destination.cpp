/*
 * Works out where the kernel sends a core, and whether systemd-coredump keeps it as a file.
 * core_destination sorts the core pattern by its first character into pipe, socket or file, and
 * pipe_handler recognises a pipe's program by its file name. For the storage setting,
 * read_coredump_storage gathers the configuration texts from weakest to strongest and
 * parse_coredump_storage lets the last valid value win. Files that cannot be read are passed over,
 * and with no setting at all the answer is external.
 */
#include "crash/core_destination.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/fd.h"

namespace oak::crash {
namespace {

// Strips "\r" too, so lines ending in CRLF compare equal. The result points into the caller's text
// and must not outlive it.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The first word of what follows a '|' or '@'.
std::string_view first_word(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  text = text.substr(first);
  // Without a blank the search gives npos and the whole rest is the word. "
  // /usr/share/apport/apport -p%p" gives "/usr/share/apport/apport".
  return text.substr(0, text.find_first_of(" \t"));
}

// A configuration file: a regular file, no link followed, at most 64 KiB.
std::optional<std::string> read_small_file(int directory_fd, const char* name) {
  // O_NONBLOCK keeps the open from hanging on a FIFO. The type is then checked on the open
  // descriptor, so the file that is checked is the one that is read.
  UniqueFd file(::openat(directory_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  // A longer file is cut at 65536 bytes, not refused. An empty one gives an empty text, which as a
  // drop-in still hides its namesakes in later folders.
  std::string text(std::min<off_t>(status.st_size, 64 * 1024), '\0');
  const auto got = ::read(file.get(), text.data(), text.size());
  if (got < 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(got));
  return text;
}

}  // namespace

PipeHandler pipe_handler(std::string_view program) {
  const auto name = file_name(program);
  if (name == "systemd-coredump") return PipeHandler::SystemdCoredump;
  if (name == "apport") return PipeHandler::Apport;
  return PipeHandler::Other;
}

std::string_view storage_text(CoredumpStorage storage) {
  switch (storage) {
    case CoredumpStorage::External:
      return "external";
    case CoredumpStorage::Journal:
      return "journal";
    case CoredumpStorage::None:
      return "none";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new one is not handled.
  return "external";
}

CoredumpStorage parse_coredump_storage(const std::vector<std::string>& texts) {
  CoredumpStorage storage = CoredumpStorage::External;
  for (const auto& text : texts) {
    // Starts anew for each text, so a section opened in one file does not reach into the next.
    bool in_section = false;
    std::string_view rest = text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const auto line = trim(rest.substr(0, end));
      // The last line may lack its line break; the rest is then empty and the loop ends.
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (line.empty() || line.front() == '#' || line.front() == ';') continue;
      if (line.front() == '[') {
        in_section = line == "[Coredump]";
        continue;
      }
      const auto equals = line.find('=');
      if (!in_section || equals == std::string_view::npos) continue;
      if (trim(line.substr(0, equals)) != "Storage") continue;
      const auto value = trim(line.substr(equals + 1));
      // An unknown value changes nothing: "Storage=none" followed by "Storage=other" stays none.
      if (value == "external") storage = CoredumpStorage::External;
      if (value == "journal") storage = CoredumpStorage::Journal;
      if (value == "none") storage = CoredumpStorage::None;
    }
  }
  return storage;
}

CoredumpStorage read_coredump_storage() {
  std::vector<std::string> texts;
  UniqueFd etc(::open("/etc/systemd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (etc.valid()) {
    // Goes in first, so that any drop-in can override it.
    if (auto text = read_small_file(etc.get(), "coredump.conf")) texts.push_back(std::move(*text));
  }
  // Drop-ins are applied in the order of their file names across all folders; one in an earlier
  // folder hides a file of the same name in a later one.
  std::vector<std::pair<std::string, std::string>> drop_ins;
  for (const char* folder :
       {"/etc/systemd/coredump.conf.d", "/run/systemd/coredump.conf.d",
        "/usr/local/lib/systemd/coredump.conf.d", "/usr/lib/systemd/coredump.conf.d"}) {
    UniqueFd directory(::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.valid()) continue;
    // closedir closes the descriptor it was given, so the listing gets a duplicate and the
    // original stays open for reading the files by name.
    DIR* listing = ::fdopendir(::dup(directory.get()));
    if (listing == nullptr) continue;
    int seen = 0;
    while (const dirent* entry = ::readdir(listing)) {
      // Counts every entry, "." and ".." and other extensions included, which bounds the work in a
      // crowded folder.
      if (++seen > 256) break;
      const std::string_view name = entry->d_name;
      if (!name.ends_with(".conf")) continue;
      const bool hidden = std::any_of(drop_ins.begin(), drop_ins.end(),
                                      [&](const auto& known) { return known.first == name; });
      if (hidden) continue;
      if (auto text = read_small_file(directory.get(), entry->d_name)) {
        drop_ins.emplace_back(std::string(name), std::move(*text));
      }
    }
    ::closedir(listing);
  }
  // Names are unique by now, so they alone decide the order. "50-b.conf" from /usr/lib comes after
  // "10-a.conf" from /etc and overrides it.
  std::sort(drop_ins.begin(), drop_ins.end());
  for (auto& drop_in : drop_ins) texts.push_back(std::move(drop_in.second));
  return parse_coredump_storage(texts);
}

CoreDestination core_destination(std::string_view pattern, bool uses_pid) {
  // The text read from /proc ends in a line break, which would otherwise become part of the file
  // name.
  if (pattern.ends_with('\n')) pattern.remove_suffix(1);
  if (pattern.starts_with('|')) {
    const std::string_view program = first_word(pattern.substr(1));
    if (program.empty()) return CoreNowhere{"the core pattern names a pipe without a program"};
    return CorePipe{std::string(program)};
  }
  if (pattern.starts_with('@')) return CoreSocket{std::string(first_word(pattern.substr(1)))};
  // As the kernel reads it: "%%" is a '%', so "%%p" is no pid.
  bool pid_in_pattern = false;
  // Comparing index + 1 keeps the look at the next character in range, also for an empty pattern,
  // and leaves a lone "%" at the end without meaning.
  for (std::size_t index = 0; index + 1 < pattern.size(); ++index) {
    if (pattern[index] != '%') continue;
    pid_in_pattern = pid_in_pattern || pattern[index + 1] == 'p';
    // Skips the character just judged. In "%%p" the second "%" is consumed and the "p" is plain
    // text; in "%%%p" the third "%" starts a real pid.
    ++index;
  }
  // A pid already in the pattern is not added twice: "core.%p" stays as it is, while "core"
  // becomes "core.<pid>".
  const bool pid_appended = uses_pid && !pid_in_pattern;
  // The kernel then opens an empty name, which fails.
  if (pattern.empty() && !pid_appended) {
    return CoreNowhere{
        "the core pattern is empty and core_uses_pid is 0: the kernel writes no core"};
  }
  // An empty pattern gets this far only when the pid is appended, so the file still has a name.
  return CoreFilePattern{std::string(pattern), pid_appended};
}

}  // namespace oak::crash
