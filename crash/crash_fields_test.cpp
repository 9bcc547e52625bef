#include "crash/crash_fields.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace oak::crash {
namespace {

using platform::ExitStatus;

// Every fact that the request carries reads back as it was rendered, whichever of its values it
// holds (an unknown one left out or null); the facts that only the attachment carries are not
// in the request and keep their defaults.
TEST(CrashFields, RequestFactsReadBackAsRendered) {
  struct Case {
    const char* name;
    CrashRecord facts;
  };
  const Case cases[] = {
      {"all known",
       {.session_id = "s-1",
        .wanderly_version = "0.9.1",
        .exit = ExitStatus::signaled(SIGSEGV, true),
        .context = {.run_ms = 8043000, .oom_killed = false},
        .dialog_suppressed = true}},
      {"all unknown", {.exit = ExitStatus::exited(3), .context = {}}},
      {"killed by the OOM killer",
       {.session_id = "caf\xC3\xA9",
        .exit = ExitStatus::signaled(SIGKILL, false),
        .context = {.run_ms = 0, .oom_killed = true}}},
      {"a nameless signal", {.exit = ExitStatus::signaled(32, false)}},
      {"frames, one of a stripped module",
       {.exit = ExitStatus::signaled(SIGSEGV, true),
        .crash_frames = std::vector<CrashFrame>{{"render_frame", "Wanderly", "5f0c", 0x1159},
                                                {std::nullopt, "libc.so.6", std::nullopt, 0}}}},
      {"a core without frames",
       {.exit = ExitStatus::signaled(SIGABRT, true), .crash_frames = std::vector<CrashFrame>{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CrashRecord rendered = c.facts;
    rendered.pid = 4242;
    rendered.woke_at = std::chrono::system_clock::time_point(std::chrono::seconds(1714558830));
    rendered.event = EventFate{.event_id = "e", .delivery = EventDelivery::Sent};
    // The core's path stays on this machine: the request never carries it.
    rendered.core_dump = "/home/ada/core";
    nlohmann::json document = nlohmann::json::object();
    put_request_facts(rendered, document);
    CrashRecord read;
    ASSERT_TRUE(read_request_facts(document, read).has_value()) << document.dump();
    EXPECT_EQ(read, c.facts) << document.dump();
  }
}

// A fact whose member is there but is no value of it names the member.
TEST(CrashFields, ExitDescriptionThatNoStatusRenders) {
  nlohmann::json document = nlohmann::json::object();
  put_request_facts({.exit = ExitStatus::exited(1)}, document);
  document["exit_description"] = "exit 3 (core dumped)";
  CrashRecord read;
  EXPECT_EQ(read_request_facts(document, read).error(),
            "exit_description: \"exit 3 (core dumped)\" is not an exit description");
}

}  // namespace
}  // namespace oak::crash
