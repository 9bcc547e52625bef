#include <signal.h>
#include <spawn.h>

#include "platform/spawn.h"

namespace oak::platform {

std::expected<pid_t, int> spawn_detached(const std::string& executable,
                                         const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // This process ignores SIGPIPE and SIGXFSZ and blocks signals of its own; start_child gives
  // the child a clean slate.
  const auto until = std::chrono::steady_clock::now() + START_RETRY_TIME;
  return start_child(ChildStart{.path = executable.c_str(), .argv = argv.data()}, until, until);
}

}  // namespace oak::platform
