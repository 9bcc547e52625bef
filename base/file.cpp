#include "base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>

#include "base/fd.h"
#include "base/uuid.h"

namespace oak {

std::expected<std::string, int> read_file_at(int folder, const char* name) {
  UniqueFd file(::openat(folder, name, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(errno);
  std::string content;
  std::array<char, 16384> chunk;
  for (;;) {
    const ssize_t count = ::read(file.get(), chunk.data(), chunk.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (count == 0) return content;
    content.append(chunk.data(), static_cast<std::size_t>(count));
  }
}

std::expected<std::string, int> read_link_at(int folder, const char* name) {
  // readlink gives no length up front; a target that fills the whole buffer may be cut, so the
  // buffer grows until it does not.
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlinkat(folder, name, target.data(), target.size());
    if (length < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

namespace {

constexpr std::string_view NOT_REGULAR = "not a regular file";

}  // namespace

Result<UniqueFd> open_regular_file(const std::string& path, int flags, mode_t mode) {
  UniqueFd file(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode));
  struct stat status {};
  if (!file.valid()) {
    const int error = errno;
    // A link refused by O_NOFOLLOW (ELOOP), a FIFO without a reader (ENXIO): the clear cause is
    // what stands there. A folder keeps the system's own words (EISDIR), which say just that.
    const int looked =
        (flags & O_NOFOLLOW) != 0 ? ::lstat(path.c_str(), &status) : ::stat(path.c_str(), &status);
    if (looked == 0 && !S_ISREG(status.st_mode) && !(error == EISDIR && S_ISDIR(status.st_mode))) {
      return fail(std::string(NOT_REGULAR));
    }
    return fail(Error::from_errno(error));
  }
  if (::fstat(file.get(), &status) != 0) return fail(Error::from_errno(errno));
  // A folder opened for reading: reading it would fail with EISDIR, so that is its error too.
  if (S_ISDIR(status.st_mode)) return fail(Error::from_errno(EISDIR));
  if (!S_ISREG(status.st_mode)) return fail(std::string(NOT_REGULAR));
  return file;
}

Result<std::string> read_regular_file(const std::string& path, std::size_t max_size) {
  auto file = open_regular_file(path, O_RDONLY);
  if (!file) return fail(std::move(file.error()));
  const auto too_large = [max_size] { return fail(fmt::format("larger than {} bytes", max_size)); };
  struct stat status {};
  if (::fstat(file->get(), &status) == 0 &&
      static_cast<std::uintmax_t>(status.st_size) > max_size) {
    return too_large();
  }
  // The size may change while the file is read; the limit holds for what is read.
  std::string content;
  std::array<char, 16384> chunk;
  for (;;) {
    const ssize_t count = ::read(file->get(), chunk.data(), chunk.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (count == 0) return content;
    if (content.size() + static_cast<std::size_t>(count) > max_size) return too_large();
    content.append(chunk.data(), static_cast<std::size_t>(count));
  }
}

namespace {

constexpr int MAX_TEMPORARY_NAME_ATTEMPTS = 100;

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A fresh temporary name of fixed length, ".<uuid>.tmp", 41 bytes whatever the final name.
Result<std::string> temporary_name() {
  auto random = random_uuid();
  if (!random) return fail(random.error());
  return fmt::format(".{}.tmp", *random);
}

// Removes the temporary name unless it was renamed into place.
class TemporaryName {
 public:
  TemporaryName(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  ~TemporaryName() {
    if (!name_.empty()) (void)::unlinkat(folder_, name_.c_str(), 0);
  }
  const std::string& name() const { return name_; }
  void keep() { name_.clear(); }

 private:
  int folder_;
  std::string name_;
};

// Whether O_TMPFILE failed only because the kernel (EISDIR: it took the flag for O_DIRECTORY;
// EINVAL: it refused the flag) or the file system (EOPNOTSUPP) has no nameless files.
bool no_nameless_files(int error) {
  return error == EISDIR || error == EOPNOTSUPP || error == EINVAL;
}

// Gives the nameless file `file` the name `name` in `folder`. Through /proc the link needs no
// privilege; AT_EMPTY_PATH, where /proc is missing, needs CAP_DAC_READ_SEARCH.
int link_nameless(int file, int folder, const std::string& name) {
  const std::string self = fmt::format("/proc/self/fd/{}", file);
  if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return errno;
  if (::linkat(file, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno;
}

}  // namespace

Result<void> replace_file(const std::string& path, std::string_view content, ReplacedMode mode) {
  UniqueFd folder(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return fail(Error::from_errno(errno));
  const std::string name = name_of(path);

  // 0666 so that the umask applies, as for any new file.
  UniqueFd file(::openat(folder.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  std::optional<TemporaryName> temporary;
  if (!file.valid()) {
    if (!no_nameless_files(errno)) return fail(Error::from_errno(errno));
    // O_EXCL creates a new file and follows no link.
    for (int attempt = 1; !file.valid(); ++attempt) {
      auto candidate = temporary_name();
      if (!candidate) return fail(candidate.error());
      file = UniqueFd(::openat(folder.get(), candidate->c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (file.valid()) {
        temporary.emplace(folder.get(), std::move(*candidate));
      } else if (errno != EEXIST || attempt == MAX_TEMPORARY_NAME_ATTEMPTS) {
        return fail(Error::from_errno(errno));
      }
    }
  }

  // The user may have narrowed (or widened) the file's permissions; the new file keeps them.
  struct stat existing {};
  if (mode == ReplacedMode::Kept && ::stat(path.c_str(), &existing) == 0 &&
      ::fchmod(file.get(), existing.st_mode & 07777) != 0) {
    return fail(Error::from_errno(errno));
  }
  if (auto written = write_all(file.get(), content); !written) return written;
  if (::fsync(file.get()) != 0) return fail(Error::from_errno(errno));

  // A link cannot replace an existing name; the nameless file gets a temporary name first and
  // the rename puts it in place.
  for (int attempt = 1; !temporary; ++attempt) {
    auto candidate = temporary_name();
    if (!candidate) return fail(candidate.error());
    const int error = link_nameless(file.get(), folder.get(), *candidate);
    if (error == 0) {
      temporary.emplace(folder.get(), std::move(*candidate));
    } else if (error != EEXIST || attempt == MAX_TEMPORARY_NAME_ATTEMPTS) {
      return fail(Error::from_errno(error));
    }
  }
  if (const int error = file.close(); error != 0) return fail(Error::from_errno(error));
  // rename replaces whatever entry holds the name, a symbolic link included, and follows none.
  if (::renameat(folder.get(), temporary->name().c_str(), folder.get(), name.c_str()) != 0) {
    return fail(Error::from_errno(errno));
  }
  temporary->keep();

  // Make the rename itself durable. The new content is in place already, so a failure here is
  // not worth reporting.
  (void)::fsync(folder.get());
  return {};
}

}  // namespace oak
