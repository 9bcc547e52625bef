// The process's own argument list, program path first, as main received it, byte for byte: a
// path on Linux is any bytes, and one that is not valid UTF-8 must still name the same file.
// Whoever shows an argument (a log line, a JSON text) converts it with to_utf8_lossy there. main
// records them once, before anything reads them.
#pragma once

#include <string>
#include <vector>

namespace oak {

void record_process_arguments(int argc, const char* const* argv);
const std::vector<std::string>& process_arguments();

}  // namespace oak
