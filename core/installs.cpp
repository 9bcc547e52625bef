/*
 * Works out where the per-user data directory lies and creates it on request. The search takes the
 * first non-empty answer from the override variable, HOME and the password database, in that
 * order. app_directory runs the lookup and then the creation, passing a lookup error on unchanged
 * and wrapping a creation error.
 */
#include "core/installs.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/fd.h"

namespace oak::core {
namespace {

constexpr const char* DATA_DIR_VARIABLE = "OAK_LAUNCHER_DATA_DIR";

// An environment variable's value, with an empty value counted as unset.
std::optional<std::string> non_empty_env(const char* name) {
  const char* value = getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> password_database_home() {
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no size; 1024 bytes are then the first try.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    const int result = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit, so the buffer doubles and the call is repeated. From
    // 1024 bytes, ten doublings reach 1 MiB, where a further ERANGE counts as failure and ends the
    // loop.
    if (result == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A user without an entry is no error to getpwuid_r: it returns 0 and leaves found null.
    if (result != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::nullopt;
    }
    // pw_dir points into buffer, so the text is copied out before buffer is destroyed.
    return std::string(found->pw_dir);
  }
}

bool is_directory(const std::string& path) {
  // stat follows symbolic links, so a link to a directory counts as one.
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

std::optional<std::string> home_directory() {
  if (auto home = non_empty_env("HOME")) return home;
  return password_database_home();
}

Result<std::string> locate_app_directory() {
  if (auto overridden = non_empty_env(DATA_DIR_VARIABLE)) return *overridden;
  const auto home = home_directory();
  if (!home) return fail("Failed to get current directory");
  return join_path(join_path(*home, "Library/Application Support"), "OakhollowLauncherLight");
}

Result<void> create_directories(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (!error) return {};
  // A path that exists as another kind of file is "not a directory" to std::filesystem; mkdir(2),
  // whose words the data directory's errors carry, says that it exists.
  std::error_code ignored;
  // For a regular file "f", the path "f" exists and gives EEXIST, while "f/sub" does not exist and
  // keeps ENOTDIR.
  if (error == std::errc::not_a_directory && std::filesystem::exists(path, ignored) &&
      !is_directory(path)) {
    return fail(Error::from_errno(EEXIST));
  }
  return fail(Error::from_errno(error.value()));
}

Result<std::string> app_directory() {
  auto path = locate_app_directory();
  if (!path) return path;
  if (auto created = create_directories(*path); !created) {
    return fail(std::move(created.error()).wrap("Cannot create app directory"));
  }
  return path;
}

std::string join_path(const std::string& base, std::string_view name) {
  std::string joined = base;
  joined += '/';
  joined += name;
  return joined;
}

}  // namespace oak::core
