/*
 * Turns the core pattern into an open descriptor on the crashed game's core, or into one line
 * saying why there is none. find_core works out where the kernel sent the core and hands over to
 * find_core_file for a plain file or find_stored_core for systemd-coredump; other destinations end
 * in a message. Both searches accept a core only if it is not older than the game's start, within
 * a slack, and its notes give the game's pid. The descriptor that was checked is the one returned,
 * so the caller need not open the path again.
 */
#include "core_dump/core_finder.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "core_dump/core_file.h"
#include "core_dump/coredump_store.h"

namespace oak::core_dump {
namespace {

// How much older than the game's start a core may look. The kernel stamps files from a coarse
// clock (a scheduler tick behind), and a start taken from /proc is as exact as the boot time
// there, whole seconds. A core of the game's pid is never this new by chance; the pid check is
// what keeps out another process's core.
constexpr std::int64_t START_SLACK_NS = 1'000'000'000;

// Keeps absence apart from rejection: find_core_file reports a rejected file but passes over a
// missing one, for which `why` stays empty.
struct Refusal {
  bool missing = false;  // nothing at that name
  std::string why;
};

// The seconds are widened to 64 bits before the multiplication, so that both parts fit one
// nanosecond count comparable with start_unix_ns.
std::int64_t modified_ns(const struct stat& status) {
  return std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec;
}

// Opens `name` in `folder` if, and only if, it is the core of `process`. The checks that need no
// reading come first, so that a file that is not the process's own is never read.
std::expected<std::pair<UniqueFd, std::int64_t>, Refusal> open_candidate(
    int folder, const std::string& name, const FramesRequest& process) {
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, handled below. O_NONBLOCK keeps the opening
  // of a FIFO from waiting for a writer; the regular-file check then turns it away.
  UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) return std::unexpected(Refusal{true, {}});
    if (errno == ELOOP) return std::unexpected(Refusal{false, "a symbolic link"});
    return std::unexpected(Refusal{false, fmt::format("cannot be opened: {}", errno_text(errno))});
  }
  struct stat status;
  // Asks the open descriptor, not the name, so the checks and the later reading concern the same
  // file even if the name is replaced meanwhile.
  if (::fstat(file.get(), &status) != 0) {
    return std::unexpected(Refusal{false, fmt::format("cannot be read: {}", errno_text(errno))});
  }
  if (!S_ISREG(status.st_mode)) return std::unexpected(Refusal{false, "not a regular file"});
  if (status.st_uid != process.uid) {
    return std::unexpected(Refusal{
        false, fmt::format("owned by uid {}, not the game's uid {}", status.st_uid, process.uid)});
  }
  // With a start at 100.0 s, a file of 99.0 s or later passes and one of 98.9 s is refused.
  if (modified_ns(status) < process.start_unix_ns - START_SLACK_NS) {
    return std::unexpected(Refusal{false, "written before the game started"});
  }
  const auto pid = core_process_id(FileSource(file.get()), process.pid);
  if (!pid) return std::unexpected(Refusal{false, pid.error().message()});
  if (*pid != process.pid) {
    return std::unexpected(Refusal{
        false, fmt::format("the core of pid {}, not of the game's pid {}", *pid, process.pid)});
  }
  // The time goes along so that the caller can pick the newest of several without another fstat.
  return std::pair{std::move(file), modified_ns(status)};
}

// The root folder already ends in a slash; without this case its files would be shown as "//name".
std::string joined(const std::string& folder, std::string_view name) {
  return folder == "/" ? fmt::format("/{}", name) : fmt::format("{}/{}", folder, name);
}

// The names in `folder` that match `name`, read up to the caps.
std::vector<std::string> matching_names(int folder, const NamePattern& name) {
  std::vector<std::string> names;
  // Opens the folder a second time because closedir closes the descriptor given to fdopendir,
  // while the caller still needs `folder` to open the candidates.
  const int listing_fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return names;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), ::closedir);
  // A failed fdopendir has not taken the descriptor over, so it must be closed here.
  if (!listing) {
    ::close(listing_fd);
    return names;
  }
  // The first cap counts every entry read, matching or not; the second counts matches. Either ends
  // the listing with the names found so far.
  for (std::size_t read = 0; read < MAX_FOLDER_ENTRIES && names.size() < MAX_CANDIDATES; ++read) {
    const dirent* entry = ::readdir(listing.get());
    // The end of the folder and a read error look alike here, and both keep the names gathered.
    if (!entry) break;
    if (name.matches(entry->d_name)) names.emplace_back(entry->d_name);
  }
  return names;
}

std::expected<FoundCore, std::string> find_core_file(const FramesRequest& process,
                                                     const CoreFile& location) {
  const UniqueFd folder(::open(location.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    return std::unexpected(fmt::format("no core found: the folder {} cannot be opened: {}",
                                       location.folder, errno_text(errno)));
  }
  // A pattern without wildcards names one file, which is tried directly and needs no listing.
  const std::vector<std::string> names = location.name.has_wildcards()
                                             ? matching_names(folder.get(), location.name)
                                             : std::vector{location.name.literal()};
  std::optional<FoundCore> newest;
  std::int64_t newest_ns = 0;
  std::optional<std::string> first_refusal;
  for (const std::string& name : names) {
    auto candidate = open_candidate(folder.get(), name, process);
    if (!candidate) {
      // Only the first real refusal is kept, and it is told only when no candidate is accepted. A
      // name that vanished between listing and opening is no refusal.
      if (!candidate.error().missing && !first_refusal) {
        first_refusal =
            fmt::format("refused {}: {}", joined(location.folder, name), candidate.error().why);
      }
      continue;
    }
    // The newest accepted core wins; of two with equal times the one met first stays, because the
    // comparison is strict.
    if (!newest || candidate->second > newest_ns) {
      newest = FoundCore{joined(location.folder, name), std::move(candidate->first)};
      newest_ns = candidate->second;
    }
  }
  if (newest) return std::move(*newest);
  if (first_refusal) return std::unexpected(std::move(*first_refusal));
  return std::unexpected(
      fmt::format("no core found at {}", joined(location.folder, location.name.shown())));
}

// This boot's id as systemd writes it in a stored core's name: 32 hex digits, no dashes.
std::string boot_id() {
  auto text = read_file_at(AT_FDCWD, "/proc/sys/kernel/random/boot_id");
  std::string id;
  if (!text) return id;
  for (const char c : *text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) id += c;
  }
  return id;
}

// The core that systemd-coredump stored for `process`: awaited under its final name until
// `store_deadline`, then unpacked into memory and taken only when it is the core of its pid.
std::expected<FoundCore, std::string> find_stored_core(const FramesRequest& process,
                                                       const std::string& program,
                                                       Clock::time_point store_deadline,
                                                       Clock::time_point unpack_deadline) {
  // Asked before waiting: with any other storage no file would appear, and the wait would run to
  // its deadline for nothing.
  const CoredumpStorage storage = read_coredump_storage();
  if (storage != CoredumpStorage::External) {
    return std::unexpected(
        fmt::format("the core went to {}, which keeps no core file here (Storage={})", program,
                    storage_text(storage)));
  }
  const std::string directory(COREDUMP_STORE_DIRECTORY);
  auto stored = wait_for_stored_core(directory, process.uid, boot_id(),
                                     static_cast<std::uint32_t>(process.pid), store_deadline);
  if (!stored) {
    return std::unexpected(
        fmt::format("the core went to {}: {}", program, stored.error().full_form()));
  }
  struct stat status;
  // Judged on the stored file before the costly unpacking. A failed fstat leaves no time to
  // compare and ends in the same refusal.
  if (::fstat(stored->file.get(), &status) != 0 ||
      modified_ns(status) < process.start_unix_ns - START_SLACK_NS) {
    return std::unexpected(
        fmt::format("refused {}: written before the game started", stored->path));
  }
  // Copied now because unpack_core takes over the whole of `stored`, while the messages and the
  // result below still need the path.
  std::string path = stored->path;
  auto unpacked = unpack_core(std::move(*stored), MAX_UNPACKED_CORE, unpack_deadline);
  if (!unpacked) return std::unexpected(unpacked.error().full_form());
  // The pid can be checked only here, on the unpacked bytes, as the stored file need not be a
  // plain ELF core.
  const auto pid = core_process_id(FileSource(unpacked->get()), process.pid);
  if (!pid) return std::unexpected(fmt::format("refused {}: {}", path, pid.error().message()));
  if (*pid != process.pid) {
    return std::unexpected(fmt::format("refused {}: the core of pid {}, not of the game's pid {}",
                                       path, *pid, process.pid));
  }
  // The path names the stored file but the descriptor holds the unpacked copy, so reopening the
  // path would not give the same bytes.
  return FoundCore{std::move(path), std::move(*unpacked)};
}

}  // namespace

std::expected<FoundCore, std::string> find_core(const FramesRequest& process,
                                                std::string_view pattern, bool uses_pid,
                                                std::string_view hostname,
                                                Clock::time_point store_deadline,
                                                Clock::time_point unpack_deadline) {
  // Without the core bit there is nothing to look for, and a search could only meet leftovers. A
  // limit of 0 is named as the more telling reason.
  if (!process.core_dumped) {
    if (process.core_limit == 0u) {
      return std::unexpected("no core: the game's core size limit is 0");
    }
    return std::unexpected("no core: the end has no core bit");
  }
  const CoreLocation location = core_location(pattern, uses_pid, process, hostname);
  if (const auto* pipe = std::get_if<CorePipe>(&location)) {
    // Only systemd-coredump leads to a search; apport gets its own explanation, and any other
    // program falls through to the plain message below.
    switch (pipe_handler(pipe->program)) {
      case PipeHandler::SystemdCoredump:
        return find_stored_core(process, pipe->program, store_deadline, unpack_deadline);
      case PipeHandler::Apport:
        return std::unexpected(fmt::format(
            "the core went to {} (apport), which keeps reports of packaged programs only",
            pipe->program));
      case PipeHandler::Other:
        break;
    }
    return std::unexpected(fmt::format("the core went to {}", pipe->program));
  }
  if (const auto* socket = std::get_if<CoreSocket>(&location)) {
    return std::unexpected(fmt::format("the core went to the socket {}", socket->socket));
  }
  if (const auto* nowhere = std::get_if<CoreNowhere>(&location)) {
    return std::unexpected(fmt::format("no core found: {}", nowhere->reason));
  }
  // The other destinations have returned by now. std::get throws on any alternative but CoreFile,
  // so a new kind of CoreLocation needs its own branch above.
  return find_core_file(process, std::get<CoreFile>(location));
}

}  // namespace oak::core_dump
