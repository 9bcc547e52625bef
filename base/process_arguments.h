// The process's own argument list, program path first, as main received it. Arguments that are
// not valid UTF-8 are kept with each invalid sequence replaced by U+FFFD, so that every log line
// and JSON text built from them stays valid. main records them once, before anything reads them.
#pragma once

#include <string>
#include <vector>

namespace oak {

void record_process_arguments(int argc, const char* const* argv);
const std::vector<std::string>& process_arguments();

}  // namespace oak
