#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include "platform/spawn.h"
#include "platform/spawn_handles.h"

extern char** environ;

namespace oak::platform {
namespace {

// Standard streams on /dev/null and nothing else: descriptors above 2 are closed in the child
// even if one of ours lacks close-on-exec.
int set_up_descriptors(SpawnFileActions& actions) {
  if (int error = actions.init_error()) return error;
  if (int error = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDWR, 0)) {
    return error;
  }
  if (int error = posix_spawn_file_actions_adddup2(actions.get(), 0, 1)) return error;
  if (int error = posix_spawn_file_actions_adddup2(actions.get(), 0, 2)) return error;
  return posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
}

}  // namespace

int reset_child_signals(SpawnAttributes& attributes) {
  if (int error = attributes.init_error()) return error;
  sigset_t all;
  sigfillset(&all);
  if (int error = posix_spawnattr_setsigdefault(attributes.get(), &all)) return error;
  sigset_t none;
  sigemptyset(&none);
  if (int error = posix_spawnattr_setsigmask(attributes.get(), &none)) return error;
  return posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

std::expected<pid_t, int> spawn_detached(const std::string& executable,
                                         const std::vector<std::string>& arguments) {
  SpawnFileActions actions;
  if (int error = set_up_descriptors(actions)) return std::unexpected(error);
  // This process ignores SIGPIPE; the launcher must not inherit that.
  SpawnAttributes attributes;
  if (int error = reset_child_signals(attributes)) return std::unexpected(error);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // posix_spawn, unlike posix_spawnp, takes the path as it is. Failures of the file actions and
  // of exec in the child come back as its result.
  pid_t pid = -1;
  if (int error = posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(),
                              argv.data(), environ)) {
    return std::unexpected(error);
  }
  return pid;
}

}  // namespace oak::platform
