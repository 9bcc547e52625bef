#include "base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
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

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) (void)unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

Result<void> replace_file(const std::string& path, std::string_view content) {
  const std::string folder = folder_of(path);
  struct stat existing {};
  const bool exists = stat(path.c_str(), &existing) == 0;

  UniqueFd file;
  std::optional<TemporaryFile> temporary;
  for (int attempt = 1;; ++attempt) {
    auto random = random_uuid();
    if (!random) return fail(random.error());
    std::string name = fmt::format("{}/.{}.{}.tmp", folder, name_of(path), *random);
    // 0666 so that the umask applies, as for any new file.
    file = UniqueFd(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (file.valid()) {
      temporary.emplace(std::move(name));
      break;
    }
    if (errno != EEXIST || attempt == MAX_TEMPORARY_NAME_ATTEMPTS) {
      return fail(Error::from_errno(errno));
    }
  }

  // The user may have narrowed (or widened) the file's permissions; the new file keeps them.
  if (exists && fchmod(file.get(), existing.st_mode & 07777) != 0) {
    return fail(Error::from_errno(errno));
  }
  if (auto written = write_all(file.get(), content); !written) return written;
  if (fsync(file.get()) != 0) return fail(Error::from_errno(errno));
  if (const int error = file.close(); error != 0) return fail(Error::from_errno(error));
  if (rename(temporary->path().c_str(), path.c_str()) != 0) return fail(Error::from_errno(errno));
  temporary->keep();

  // Make the rename itself durable. The new content is in place already, so a failure here is
  // not worth reporting.
  if (UniqueFd directory(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      directory.valid()) {
    (void)fsync(directory.get());
  }
  return {};
}

}  // namespace oak
