/*
 * Judges where the kernel would send a core dump and words the result as one line with a mark, Ok
 * or Warn. cores_finding sorts the core pattern into a file, a pipe, a socket or nowhere, and
 * leaves the first two to file_finding and pipe_finding. Ok is given only for a file with no
 * folder error and a large enough core limit, and for systemd-coredump with external storage. The
 * system's state comes in through CoresFacts.
 */
#include "watchdog/cores_finding.h"

#include <fmt/format.h>

#include "base/error.h"

namespace oak::watchdog {
namespace {

using crash::CoreDestination;
using crash::CoredumpStorage;
using crash::Mark;

// A missing limit means that there is none, so it must not be confused with 0, which forbids
// cores.
std::string limit_text(const std::optional<std::uint64_t>& limit) {
  if (!limit) return "unlimited";
  if (*limit == 0) return "0";
  return crash::size_text(*limit);
}

// "a file core in the game's working directory", "a file core.%e in /var/crash".
std::string file_place(const crash::CoreFilePattern& file) {
  // For "/var/crash/core.%e" the last slash is at 10, which gives the name "core.%e" and the
  // folder "/var/crash". Placeholders are shown as they stand.
  const std::string_view pattern = file.pattern;
  const std::size_t slash = pattern.rfind('/');
  std::string name(slash == std::string_view::npos ? pattern : pattern.substr(slash + 1));
  if (file.pid_appended) name += ".<pid>";
  if (slash == std::string_view::npos) {
    return fmt::format("a file {} in the game's working directory", name);
  }
  // For "/core" the part before the slash is empty, so the root is named explicitly.
  const std::string_view folder = slash == 0 ? std::string_view("/") : pattern.substr(0, slash);
  if (pattern.starts_with('/')) return fmt::format("a file {} in {}", name, folder);
  return fmt::format("a file {} in {} under the game's working directory", name, folder);
}

CoresFinding file_finding(const crash::CoreFilePattern& file, const CoresFacts& facts) {
  const std::string pattern = file.pattern.empty()
                                  ? std::string("an empty file pattern")
                                  : fmt::format("the file pattern {}", file.pattern);
  std::string text =
      fmt::format("{}: {} (core_uses_pid {})", pattern, file_place(file), facts.uses_pid ? 1 : 0);
  Mark mark = Mark::Ok;
  // A folder error does not return at once, so that a core limit that is too small is reported in
  // the same text.
  if (facts.folder_error) {
    mark = Mark::Warn;
    text += fmt::format("; this user cannot write to {}: {}, so no core is written there",
                        checked_folder(file.pattern).value_or("its folder"),
                        errno_text(*facts.folder_error));
  }
  // A limit below one page counts as no core at all: with pages of 4096 bytes, 0 and 4095 are too
  // small and 4096 is enough. A missing limit is unlimited and never too small.
  const bool too_small = facts.soft_core_limit && *facts.soft_core_limit < facts.page_size;
  if (!too_small) {
    return {mark, text + fmt::format("; this process's core limit (RLIMIT_CORE) is {}",
                                     limit_text(facts.soft_core_limit))};
  }
  text += fmt::format(
      "; this process's core limit (RLIMIT_CORE) is {}, so no core is written: the game inherits "
      "the launcher's limit unless the launcher raises it",
      limit_text(facts.soft_core_limit));
  // The hard limit decides the advice, since an ordinary process can raise its soft limit only
  // that far. When the hard limit is below a page as well, setrlimit in the launcher cannot help.
  if (facts.hard_core_limit && *facts.hard_core_limit < facts.page_size) {
    text += fmt::format(" (the hard limit is {} too: the player's session must allow cores)",
                        limit_text(facts.hard_core_limit));
  } else {
    text +=
        fmt::format(" (setrlimit, up to the hard limit, {})", limit_text(facts.hard_core_limit));
  }
  return {Mark::Warn, std::move(text)};
}

// Only the handler and the storage setting count here; the core limits in the facts are neither
// judged nor mentioned.
CoresFinding pipe_finding(const crash::CorePipe& pipe, const CoresFacts& facts) {
  switch (crash::pipe_handler(pipe.program)) {
    case crash::PipeHandler::SystemdCoredump:
      // Any other storage value gets a warning that names it.
      if (facts.storage == CoredumpStorage::External) {
        return {Mark::Ok,
                fmt::format("piped to systemd-coredump ({}), Storage=external: stored in {}",
                            pipe.program, crash::COREDUMP_STORE_DIRECTORY)};
      }
      return {Mark::Warn,
              fmt::format("piped to systemd-coredump ({}), Storage={}: no core file is kept, so "
                          "a crash comes without its frames",
                          pipe.program, crash::storage_text(facts.storage))};
    case crash::PipeHandler::Apport:
      return {Mark::Warn,
              fmt::format("piped to apport ({}), which keeps reports of packaged programs only: "
                          "give the game a core limit (RLIMIT_CORE) and a file pattern, or let "
                          "the player turn on systemd-coredump",
                          pipe.program)};
    // Leaves the switch for the general warning below, which also covers a value that matches no
    // case.
    case crash::PipeHandler::Other:
      break;
  }
  return {Mark::Warn, fmt::format("piped to the program {}, which keeps the core to itself: a "
                                  "crash comes without its frames",
                                  pipe.program)};
}

}  // namespace

// Gives a folder only when the pattern alone settles it: the pattern must be absolute, with no
// placeholder in the folder part. "/var/crash/core.%e" gives "/var/crash" and "/core" gives "/",
// while "core" and "/cores/%e/core" give nothing.
std::optional<std::string> checked_folder(std::string_view pattern) {
  // Text read from /proc usually ends with a newline, which is not part of the pattern.
  if (pattern.ends_with('\n')) pattern.remove_suffix(1);
  const std::size_t slash = pattern.rfind('/');
  if (!pattern.starts_with('/') || slash == std::string_view::npos) return std::nullopt;
  const std::string_view folder = slash == 0 ? std::string_view("/") : pattern.substr(0, slash);
  if (folder.find('%') != std::string_view::npos) return std::nullopt;
  return std::string(folder);
}

CoresFinding cores_finding(const CoresFacts& facts) {
  if (!facts.pattern) {
    return {Mark::Warn, fmt::format("none known: /proc/sys/kernel/core_pattern cannot be read: {}",
                                    errno_text(facts.pattern.error()))};
  }
  const CoreDestination destination = crash::core_destination(*facts.pattern, facts.uses_pid);
  if (const auto* file = std::get_if<crash::CoreFilePattern>(&destination)) {
    return file_finding(*file, facts);
  }
  if (const auto* pipe = std::get_if<crash::CorePipe>(&destination)) {
    return pipe_finding(*pipe, facts);
  }
  if (const auto* socket = std::get_if<crash::CoreSocket>(&destination)) {
    return {Mark::Warn, fmt::format("sent to the socket {}, which keeps the core to itself: a "
                                    "crash comes without its frames",
                                    socket->socket)};
  }
  // The three checks above have ruled out the other destinations; std::get would throw if the
  // variant held anything else.
  return {Mark::Warn, fmt::format("none: {}", std::get<crash::CoreNowhere>(destination).reason)};
}

}  // namespace oak::watchdog
