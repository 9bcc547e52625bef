/*
 * Prepares spawn attributes that give a child default signal handling and an empty signal mask,
 * stopping at the first error.
 */
#include "tests/support/spawn_handles.h"

#include <signal.h>

namespace oak::testing {

int reset_child_signals(SpawnAttributes& attributes) {
  if (int error = attributes.init_error()) return error;
  sigset_t all;
  sigfillset(&all);
  if (int error = posix_spawnattr_setsigdefault(attributes.get(), &all)) return error;
  sigset_t none;
  sigemptyset(&none);
  if (int error = posix_spawnattr_setsigmask(attributes.get(), &none)) return error;
  // Without these flags posix_spawn ignores both sets stored above.
  return posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

}  // namespace oak::testing
