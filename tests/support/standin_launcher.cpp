// The stand-in launcher of the tests: it records how it was started and exits 0.
//
// It appends one record to the file named by OAK_STANDIN_RECORD (exit status 2 when unset, 1
// when the file cannot be written), in a single write so that records of concurrent launchers
// never interleave. A record is one fact per line, in this order:
//
//   argv[0]=<argument>            one line per argument
//   stdin=<target>                the target of /proc/self/fd/0, or "closed"
//   stdout=<target>
//   stderr=<target>
//   fd=<n> -> <target>            one line per other open descriptor
//   sigpipe=default|ignored|handled
//   sigmask=empty|nonempty
//   end
//
// Values are written as they are, except that a backslash becomes "\\" and a line feed "\n".
// tests/support/launcher_record.h reads the records back.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

std::string escaped(std::string_view value) {
  std::string text;
  for (const char c : value) {
    if (c == '\\') {
      text += "\\\\";
    } else if (c == '\n') {
      text += "\\n";
    } else {
      text += c;
    }
  }
  return text;
}

std::string link_target(const std::string& path) {
  char buffer[4096];
  const ssize_t length = readlink(path.c_str(), buffer, sizeof buffer);
  if (length < 0) return "closed";
  return escaped(std::string_view(buffer, static_cast<std::size_t>(length)));
}

}  // namespace

int main(int argc, char** argv) {
  const char* record_path = getenv("OAK_STANDIN_RECORD");
  if (!record_path || !*record_path) return 2;

  std::string record;
  for (int index = 0; index < argc; ++index) {
    record += "argv[" + std::to_string(index) + "]=" + escaped(argv[index]) + "\n";
  }
  record += "stdin=" + link_target("/proc/self/fd/0") + "\n";
  record += "stdout=" + link_target("/proc/self/fd/1") + "\n";
  record += "stderr=" + link_target("/proc/self/fd/2") + "\n";

  // The record file is opened only after this listing, so only the listing's own descriptor
  // has to be left out.
  if (DIR* listing = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || name == "0" || name == "1" || name == "2" ||
          name == std::to_string(dirfd(listing))) {
        continue;
      }
      record += "fd=" + name + " -> " + link_target("/proc/self/fd/" + name) + "\n";
    }
    closedir(listing);
  }

  struct sigaction pipe_action = {};
  sigaction(SIGPIPE, nullptr, &pipe_action);
  record += pipe_action.sa_handler == SIG_DFL   ? "sigpipe=default\n"
            : pipe_action.sa_handler == SIG_IGN ? "sigpipe=ignored\n"
                                                : "sigpipe=handled\n";
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  record += sigisemptyset(&mask) ? "sigmask=empty\n" : "sigmask=nonempty\n";
  record += "end\n";

  const int file = open(record_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (file < 0) return 1;
  const bool written =
      write(file, record.data(), record.size()) == static_cast<ssize_t>(record.size());
  close(file);
  return written ? 0 : 1;
}
