// Owners of posix_spawn's file actions and attributes, and the signal state that a started
// program gets, for the tests' own child processes.
#pragma once

#include <spawn.h>

namespace oak::testing {

// Sole owner of one posix_spawn_file_actions_t; init_error() is the result of its set-up.
class SpawnFileActions {
 public:
  SpawnFileActions() : init_error_(posix_spawn_file_actions_init(&actions_)) {}
  ~SpawnFileActions() {
    if (init_error_ == 0) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  int init_error() const { return init_error_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int init_error_;
};

// Sole owner of one posix_spawnattr_t; init_error() is the result of its set-up.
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

// Sets `attributes` so that the child starts with every signal at its default action (an
// ignored signal would otherwise stay ignored across exec) and nothing blocked. Returns 0 or
// the error code.
int reset_child_signals(SpawnAttributes& attributes);

}  // namespace oak::testing
