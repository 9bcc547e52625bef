// Plays a crash frames helper that fails, in the way OAK_FRAMES_STANDIN says: "hang" (never
// answers), "garbage" (answers what is no answer), "flood" (answers without end), "crash" (dies
// of SIGSEGV), "status" (exits 3 without answering). It answers on descriptor 3, as the helper
// does when the watchdog starts it.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

int main() {
  const char* mode_text = std::getenv("OAK_FRAMES_STANDIN");
  const std::string_view mode = mode_text ? mode_text : "";
  constexpr int ANSWER_FD = 3;
  if (mode == "hang") {
    for (;;) pause();
  }
  if (mode == "garbage") {
    const std::string_view text = "{\"version\":1,\"core_dump\":\"/c\"}\n";
    return write(ANSWER_FD, text.data(), text.size()) < 0 ? 1 : 0;
  }
  if (mode == "flood") {
    char block[4096];
    std::memset(block, '[', sizeof block);
    for (;;) {
      if (write(ANSWER_FD, block, sizeof block) < 0) return 1;
    }
  }
  if (mode == "crash") {
    const rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  }
  return 3;
}
