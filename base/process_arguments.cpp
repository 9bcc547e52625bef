/*
 * Keeps the argument list in one function-local static, built on first use; recording again
 * replaces the earlier list.
 */
#include "base/process_arguments.h"

namespace oak {
namespace {

std::vector<std::string>& arguments() {
  static std::vector<std::string> list;
  return list;
}

}  // namespace

void record_process_arguments(int argc, const char* const* argv) {
  auto& list = arguments();
  list.clear();
  for (int i = 0; i < argc; ++i) list.emplace_back(argv[i]);
}

const std::vector<std::string>& process_arguments() { return arguments(); }

}  // namespace oak
