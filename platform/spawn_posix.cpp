#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include "platform/spawn.h"

extern char** environ;

namespace oak::platform {
namespace {

// Sole owner of a posix_spawn_file_actions_t.
class FileActions {
 public:
  FileActions() : init_error_(posix_spawn_file_actions_init(&actions_)) {}
  ~FileActions() {
    if (init_error_ == 0) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  int init_error() const { return init_error_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int init_error_;
};

// Sole owner of a posix_spawnattr_t.
class SpawnAttributes {
 public:
  SpawnAttributes() : init_error_(posix_spawnattr_init(&attributes_)) {}
  ~SpawnAttributes() {
    if (init_error_ == 0) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  int init_error() const { return init_error_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  int init_error_;
};

// Standard streams on /dev/null and nothing else: descriptors above 2 are closed in the child
// even if one of ours lacks close-on-exec.
int set_up_descriptors(FileActions& actions) {
  if (int error = actions.init_error()) return error;
  if (int error = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDWR, 0)) {
    return error;
  }
  if (int error = posix_spawn_file_actions_adddup2(actions.get(), 0, 1)) return error;
  if (int error = posix_spawn_file_actions_adddup2(actions.get(), 0, 2)) return error;
  return posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
}

// Every signal back to its default action (an ignored signal would otherwise stay ignored
// across exec, and this process ignores SIGPIPE) and nothing blocked.
int set_up_signals(SpawnAttributes& attributes) {
  if (int error = attributes.init_error()) return error;
  sigset_t all;
  sigfillset(&all);
  if (int error = posix_spawnattr_setsigdefault(attributes.get(), &all)) return error;
  sigset_t none;
  sigemptyset(&none);
  if (int error = posix_spawnattr_setsigmask(attributes.get(), &none)) return error;
  return posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

}  // namespace

std::expected<pid_t, int> spawn_detached(const std::string& executable,
                                         const std::vector<std::string>& arguments) {
  FileActions actions;
  if (int error = set_up_descriptors(actions)) return std::unexpected(error);
  SpawnAttributes attributes;
  if (int error = set_up_signals(attributes)) return std::unexpected(error);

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
