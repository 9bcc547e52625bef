// The launcher's per-user data directory, shared by the launcher and the watchdog.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace oak::core {

// The user's home directory: HOME when set and not empty, otherwise the home field of the
// password-database entry of the real user id when that is found and not empty.
std::optional<std::string> home_directory();

// The data directory path without any side effect on the disk: OAK_LAUNCHER_DATA_DIR when set
// and not empty (unchanged, relative stays relative), else
// <home>/Library/Application Support/OakhollowLauncherLight. Fails with
// "Failed to get current directory" when there is no home directory.
Result<std::string> locate_app_directory();

// locate_app_directory, then the folder created with every missing parent (0777, umask
// applies). Fails with "Cannot create app directory" and the operating-system error as cause.
// Nothing is cached; every call reads the environment and checks the folder again. A program
// that cannot go on without the folder decides itself what that ends.
Result<std::string> app_directory();

// Creates `path` and every missing parent with permission bits 0777 (umask applies). An
// existing directory is success, also when another process creates it meanwhile. Fails with the
// operating-system error ("<description> (os error <code>)") of the level that failed.
Result<void> create_directories(const std::string& path);

// `base` + "/" + `name`; one separator per join, whatever `base` ends with.
std::string join_path(const std::string& base, std::string_view name);

}  // namespace oak::core
