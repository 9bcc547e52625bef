/*
 * Drives a real CombinedLogger whose outputs are files or a pipe made for each test, then reads
 * the files back to see which output got which bytes. LoggerFixture serves the cases where every
 * output works; the tests of failing and blocked outputs build their logger by hand, because they
 * need descriptors opened in special ways. In both, the logger takes over the log descriptor while
 * the test goes on owning the two console ones. No test calls flush, so a line has to be in its
 * file by the time log returns. The Logs tests at the end check the free functions without a
 * logger.
 */
#include "core/logs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <regex>

#include "base/report_hub.h"
#include "tests/support/temp_dir.h"

namespace oak::core {
namespace {

using log::Level;
using oak::testing::read_file;
using oak::testing::TempDir;

// A CombinedLogger whose three outputs are files of a temporary folder.
struct LoggerFixture {
  // Declared first because the members below open their files in it; the logger comes last, so it
  // is destroyed before the console descriptors that it borrows.
  TempDir dir;
  UniqueFd stdout_file{open_output("stdout")};
  UniqueFd stderr_file{open_output("stderr")};
  CombinedLogger logger;

  // The output.log descriptor is passed bare, since the logger closes it; holding it in a UniqueFd
  // here as well would close it twice.
  explicit LoggerFixture(bool colour = false)
      : logger({stdout_file.get(), open_output("output.log"), stderr_file.get(), colour}) {}

  // Append mode makes each write land at the current end of the file, whatever was put there since
  // the opening.
  int open_output(const char* name) {
    return ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  std::string out() { return read_file(dir / "stdout"); }
  std::string err() { return read_file(dir / "stderr"); }
  std::string file() { return read_file(dir / "output.log"); }
  void log(Level level, std::string_view target, std::string_view message) {
    logger.log(log::Record{level, target, message});
  }
};

TEST(CombinedLogger, RoutesByTargetAndLevel) {
  struct Case {
    Level level;
    std::string_view target;
    // in_file stands for standard output too, as the two are compared whole below; in_console is
    // standard error.
    bool in_file, in_console;
  };
  // Debug to dest:sentry reaches nothing: its target keeps it out of the file branch and its level
  // out of the console branch.
  const Case cases[] = {
      {Level::Info, "oak_watchdog", true, true},
      {Level::Error, "oak_launcher_core::config", true, true},
      {Level::Debug, "hyper::client::pool", true, false},
      {Level::Trace, "oak_watchdog", true, false},
      {Level::Warn, "dest:file", true, false},
      {Level::Error, "dest:sentry", false, true},
      {Level::Debug, "dest:sentry", false, false},
      // Routing words are compared exactly.
      {Level::Info, "dest:files", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", log::level_name(c.level), c.target));
    // A new logger and folder per case, or the message of an earlier case would satisfy the
    // search.
    LoggerFixture f;
    f.log(c.level, c.target, "the message");
    EXPECT_EQ(f.file().find("the message") != std::string::npos, c.in_file);
    EXPECT_EQ(f.out(), f.file()) << "standard output mirrors the log file";
    EXPECT_EQ(f.err().find("the message") != std::string::npos, c.in_console);
  }
}

// Of the five records three arrive: the error as an event, the WARN and the INFO record as
// breadcrumbs. Debug is stopped by its level and the dest:file error by its target.
TEST(CombinedLogger, ConsoleBranchOffersRecordsToTheReportHub) {
  struct Recorder : report_hub::Client {
    std::vector<std::string> seen;
    void capture_log_event(Level, std::string_view target, std::string_view message) override {
      seen.push_back(fmt::format("event {} {}", target, message));
    }
    void add_breadcrumb(Level level, std::string_view, std::string_view message) override {
      seen.push_back(fmt::format("breadcrumb {} {}", log::level_name(level), message));
    }
  };
  // The test keeps its own shared pointer, so that `seen` can still be read after the hub has let
  // go of the client.
  const auto recorder = std::make_shared<Recorder>();
  const auto previous = report_hub::set_client(recorder);
  LoggerFixture f;
  f.log(Level::Error, "oak_watchdog", "e");
  f.log(Level::Warn, "dest:sentry", "w");
  f.log(Level::Info, "t", "i");
  f.log(Level::Debug, "t", "d");
  f.log(Level::Error, "dest:file", "file only");
  // The client is process-wide: it is put back before the expectation, so that later tests do not
  // report to this recorder.
  report_hub::set_client(previous);
  EXPECT_EQ(recorder->seen, (std::vector<std::string>{"event oak_watchdog e", "breadcrumb WARN w",
                                                      "breadcrumb INFO i"}));
}

TEST(CombinedLogger, FileLineFormat) {
  LoggerFixture f;
  f.log(Level::Info, "oak_watchdog", "Wanderly pid 4242 exited cleanly");
  f.log(Level::Trace, "t", "second");
  // The raw string runs over line ends, and those newlines are part of the pattern. The fraction
  // is optional because a time on a whole second has none. regex_match must cover the whole file,
  // so an extra line fails too.
  const std::regex line(
      R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{9})?Z INFO oak_watchdog\] Wanderly pid 4242 exited cleanly
\[[^ ]+ TRACE t\] second
)");
  EXPECT_TRUE(std::regex_match(f.file(), line)) << f.file();
}

TEST(CombinedLogger, AppendsToExistingContent) {
  LoggerFixture f;
  // The old line is written after the logger opened the file; append mode is what puts the new
  // line behind it instead of over it.
  oak::testing::write_file(f.dir / "output.log", "old line\n");
  f.log(Level::Info, "t", "new line");
  EXPECT_TRUE(f.file().starts_with("old line\n[")) << f.file();
}

// Padding grows with the widest target so far and leaves earlier lines alone. oak_watchdog has 12
// characters and oak_launcher_core::config 25, so the third line gets 13 spaces of padding before
// the usual one, while the first had nothing wider to align with. Level names are padded to five.
TEST(CombinedLogger, ConsolePadsToWidestTargetSoFar) {
  LoggerFixture f;
  f.log(Level::Info, "oak_watchdog", "one");
  f.log(Level::Error, "oak_launcher_core::config", "two");
  f.log(Level::Warn, "oak_watchdog", "three");
  EXPECT_EQ(f.err(),
            " INFO  oak_watchdog > one\n"
            " ERROR oak_launcher_core::config > two\n"
            " WARN  oak_watchdog              > three\n");
}

TEST(CombinedLogger, ColourOnlyWhenAsked) {
  LoggerFixture plain(false);
  plain.log(Level::Warn, "oak_watchdog", "w");
  EXPECT_EQ(plain.err().find('\x1b'), std::string::npos);

  LoggerFixture styled(true);
  styled.log(Level::Warn, "oak_watchdog", "w");
  // The level's padding space lies inside the styled part, so the visible columns equal those of a
  // plain line.
  EXPECT_EQ(styled.err(), " \x1b[33mWARN \x1b[0m \x1b[1moak_watchdog\x1b[0m > w\n");
  EXPECT_EQ(styled.file().find('\x1b'), std::string::npos);
}

TEST(CombinedLogger, ControlsInTheMessageAreEscapedOnEveryOutput) {
  LoggerFixture f(true);
  f.log(Level::Warn, "oak_watchdog",
        "session abc\n[2026-12-16T00:00:00.000000000Z ERROR oak_watchdog] forged\x1b[2J\xC2\x9B"
        "\xE2\x80\xAE"
        "gpj.exe\xE2\x81\xA6");
  const std::string message =
      R"(session abc\n[2026-12-16T00:00:00.000000000Z ERROR oak_watchdog] forged\u001b[2J\u009b)"
      R"(\u202egpj.exe\u2066)";
  const std::string file = f.file();
  EXPECT_TRUE(file.starts_with("[")) << file;
  EXPECT_TRUE(file.ends_with(" WARN oak_watchdog] " + message + "\n")) << file;
  // A single newline means that the line break inside the message did not start what looks like a
  // second record.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1) << file;
  EXPECT_EQ(f.out(), f.file());
  // The console keeps its own styling around the level and the target.
  EXPECT_EQ(f.err(), " \x1b[33mWARN \x1b[0m \x1b[1moak_watchdog\x1b[0m > " + message + "\n");
}

// An output that refuses a line (here a descriptor open only for reading; beyond the file-size
// limit or on a full disk alike) is said to have failed once, on an output that still takes it,
// and every line goes on to the others.
TEST(CombinedLogger, AFailingOutputIsReportedOnceWhereAStreamTakesIt) {
  struct Case {
    std::string name;
    bool stdout_fails, log_fails, stderr_fails;
    std::string reported_in;  // "stdout", "stderr" or "output.log"
    std::string report;       // the start of the report
  };
  // Ends where the printed record begins, whose text the test leaves open.
  const std::string log_report = "Error performing logging.\n\tattempted to log: first\n\trecord: ";
  // The third case takes away the preferred place for the report, standard error, which leaves
  // standard output.
  const Case cases[] = {
      {"standard output", true, false, false, "output.log",
       "WARN oak_launcher_core::logs] Console output to standard output dropped because it "
       "cannot be written: Bad file descriptor (os error 9); the log file keeps every line\n"},
      {"the log file", false, true, false, "stderr", log_report},
      {"the log file and standard error", false, true, true, "stdout", log_report},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Creates the file first, then reopens it: a descriptor opened for reading only makes every
    // write fail with error 9, while the file still exists for the checks to read.
    const auto output = [&](const char* name, bool fails) {
      const std::string path = dir / name;
      ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      return ::open(path.c_str(), (fails ? O_RDONLY : O_WRONLY | O_APPEND) | O_CLOEXEC);
    };
    UniqueFd stdout_file(output("stdout", c.stdout_fails));
    UniqueFd stderr_file(output("stderr", c.stderr_fails));
    CombinedLogger logger(
        {stdout_file.get(), output("output.log", c.log_fails), stderr_file.get(), false});
    logger.log(log::Record{Level::Info, "oak_watchdog", "first"});
    // Meets the same failure again, which shows that the report is not repeated and that the
    // working outputs go on.
    logger.log(log::Record{Level::Info, "oak_watchdog", "second"});

    const std::string reported = read_file(dir / c.reported_in);
    EXPECT_NE(reported.find(c.report), std::string::npos) << reported;
    if (c.log_fails) {
      EXPECT_NE(reported.find("\n\tlogging error: Bad file descriptor (os error 9)\n\tfurther "
                              "lines that the log file cannot take are dropped without a report\n"),
                std::string::npos)
          << reported;
    }
    // Once, however many lines followed.
    std::size_t reports = 0;
    // All three outputs are searched, so a report in the wrong place counts as well. Forty
    // characters are enough to recognise a report; for a failing log file they end before the
    // logged message, so a report about the second record would be counted too.
    for (const std::string_view name : {"stdout", "stderr", "output.log"}) {
      const std::string text = read_file(dir / std::string(name));
      for (std::size_t at = text.find(c.report.substr(0, 40)); at != std::string::npos;
           at = text.find(c.report.substr(0, 40), at + 1)) {
        ++reports;
      }
    }
    EXPECT_EQ(reports, 1u);
    // The outputs that work have both lines.
    for (const auto& [name, fails] : {std::pair{"stdout", c.stdout_fails},
                                      {"output.log", c.log_fails},
                                      {"stderr", c.stderr_fails}}) {
      if (fails) continue;
      SCOPED_TRACE(name);
      EXPECT_NE(read_file(dir / name).find(" second\n"), std::string::npos);
    }
  }
}

// A console stream whose reader never reads: the file keeps every record, and says once that the
// console copies were dropped; the other stream goes on as before.
TEST(CombinedLogger, AFullConsoleStreamIsNotedOnceAndNeverWaitedFor) {
  // Each round blocks one console stream with a full pipe and gives the other a plain file.
  for (const bool full_stdout : {true, false}) {
    const std::string_view name = full_stdout ? "standard output" : "standard error";
    SCOPED_TRACE(name);
    TempDir dir;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // The reading end stays open but unread: with it closed, writes would fail with a broken pipe
    // instead of having to wait.
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    {
      // Opening the pipe again through /proc makes a separate open file description, so O_NONBLOCK
      // holds for the filler alone. The logger gets a writer still in blocking mode, where a plain
      // write would hang the test.
      UniqueFd filler(::open(fmt::format("/proc/self/fd/{}", writer.get()).c_str(),
                             O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      const std::string block(4096, 'x');
      // Ends at the first write that would block. Blocks of 4096 bytes, PIPE_BUF on Linux, go in
      // whole or not at all.
      while (::write(filler.get(), block.data(), block.size()) > 0) {
      }
    }
    UniqueFd other(::open((dir / "other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const int log_fd = ::open((dir / "output.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    CombinedLogger logger({full_stdout ? writer.get() : other.get(), log_fd,
                           full_stdout ? other.get() : writer.get(), false});
    // INFO and WARN both pass the console branch, so both records are offered to either stream.
    logger.log(log::Record{Level::Info, "oak_watchdog", "first"});
    logger.log(log::Record{Level::Warn, "oak_watchdog", "second"});

    // The note stands between the records because the file gets the first line before the console
    // copy is tried; the second dropped copy adds no note.
    const std::regex lines(fmt::format(
        R"(\[\S+ INFO oak_watchdog\] first
\[\S+ WARN oak_launcher_core::logs\] Console output to {} dropped because it would block; the log file keeps every line
\[\S+ WARN oak_watchdog\] second
)",
        name));
    const std::string file = read_file(dir / "output.log");
    EXPECT_TRUE(std::regex_match(file, lines)) << file;
    EXPECT_NE(read_file(dir / "other").find("second"), std::string::npos);
  }
}

TEST(Logs, TimeFormat) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point time;
    std::string_view text;
  };
  const auto base = sys_days{2024y / 5 / 1} + 10h + 20min + 30s;
  // The fraction is nine digits or nothing: 123456 microseconds give 123456000, and one nanosecond
  // keeps its leading zeros. Adding 1ns compiles only where system_clock counts nanoseconds, as in
  // libstdc++.
  const Case cases[] = {
      {base + 123456us, "2024-05-01T10:20:30.123456000Z"},
      {base + 1ns, "2024-05-01T10:20:30.000000001Z"},
      {base, "2024-05-01T10:20:30Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_log_time(c.time), c.text);
  }
}

TEST(Logs, ColourDecision) {
  struct Case {
    bool terminal;
    const char* term;
    const char* no_color;
    bool colour;
  };
  // The first row meets all conditions, and each later row breaks one. An empty NO_COLOR still
  // counts as set.
  const Case cases[] = {
      {true, "xterm-256color", nullptr, true},
      {false, "xterm", nullptr, false},
      {true, nullptr, nullptr, false},
      {true, "dumb", nullptr, false},
      {true, "xterm", "", false},
      {true, "xterm", "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.terminal, c.term ? c.term : "(unset)",
                             c.no_color ? c.no_color : "(unset)"));
    EXPECT_EQ(console_wants_colour(c.terminal, c.term, c.no_color), c.colour);
  }
}

// The log file handed to a helper program: used only when it is an open, writable regular file.
TEST(Logs, InheritedLogFile) {
  TempDir dir;
  const std::string path = dir / "output.log";
  oak::testing::write_file(path, "");
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  UniqueFd pipe_read(pipe_ends[0]);
  UniqueFd pipe_write(pipe_ends[1]);
  struct Case {
    const char* name;
    int fd;
    // No value means that the descriptor is accepted.
    std::optional<std::string> error;
  };
  // Opened without close-on-exec, as a starter hands it over.
  const int appending = ::open(path.c_str(), O_WRONLY | O_APPEND);
  const int read_only = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The number of a descriptor that is closed again. The test must open nothing between here and
  // its case, since open hands out the lowest free number and could make it valid.
  const int closed = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ::close(closed);
  const Case cases[] = {
      {"the log, open for appending", appending, std::nullopt},
      {"open for reading only", read_only, "not open for writing"},
      {"a pipe", pipe_write.get(), "not a regular file"},
      {"not open", closed, "Bad file descriptor (os error 9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = inherited_log_file(c.fd);
    if (c.error) {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().full_form(), *c.error);
      continue;
    }
    ASSERT_TRUE(file);
    // The same number comes back, so the descriptor is taken over and not duplicated.
    EXPECT_EQ(file->get(), c.fd);
    EXPECT_EQ(::fcntl(file->get(), F_GETFD), FD_CLOEXEC);
  }
  ::close(read_only);
}

}  // namespace
}  // namespace oak::core
