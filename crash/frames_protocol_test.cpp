/*
 * Checks the helper's two documents through their public functions: a value written as text and
 * parsed back must compare equal, and text that breaks a rule of the protocol must fail to parse.
 * The round trips compare values, not text, so they show that writer and reader agree rather than
 * pin a layout.
 */
#include "crash/frames_protocol.h"

#include <gtest/gtest.h>

namespace oak::crash {
namespace {

TEST(FramesProtocol, RoundTrips) {
  FramesRequest request;
  request.pid = 4242;
  request.start_unix_ns = 1765000000123456789;
  request.uid = 1000;
  request.gid = 1000;
  request.comm = "Wanderly";
  request.executable = "/opt/wanderly/Wanderly";
  request.signal = 11;
  request.core_dumped = true;
  // 2^64-1 has no exact double and no signed 64-bit form, so it only survives if the limit stays
  // an unsigned integer both ways.
  request.core_limit = 0xffffffffffffffffu;
  EXPECT_EQ(parse_frames_request(frames_request_text(request)), request);
  // The second pass flips the three optional fields, so each one travels once with a value and
  // once without.
  request.core_limit.reset();
  request.executable.reset();
  request.working_directory = "/home/ada";
  EXPECT_EQ(parse_frames_request(frames_request_text(request)), request);

  FramesAnswer answer;
  answer.core_dump = "/home/ada/core";
  answer.crash_frames = {{"render_frame", "/opt/wanderly/Wanderly", "5f0c", 0x1159},
                         {std::nullopt, "/usr/lib/x86_64-linux-gnu/libc.so.6", std::nullopt, 7}};
  EXPECT_EQ(parse_frames_answer(frames_answer_text(answer)), answer);
  const FramesAnswer none{std::nullopt, "no core: the end has no core bit", {}};
  EXPECT_EQ(parse_frames_answer(frames_answer_text(none)), none);
}

TEST(FramesProtocol, RefusesBrokenAnswers) {
  const std::string frame = R"({"function":null,"module":"m","build_id":null,"module_offset":1})";
  std::string many_frames;
  // The bound is inclusive, which makes MAX_FRAMES + 1 = 33 frames; each is valid by itself, so
  // only their number can get the last case refused.
  for (std::size_t index = 0; index <= MAX_FRAMES; ++index) {
    many_frames += (index ? "," : "") + frame;
  }
  const std::string cases[] = {
      "",
      "[]",
      R"({"version":2,"core_dump":"/c","reason":null,"crash_frames":[]})",
      R"({"version":1,"core_dump":null,"reason":null,"crash_frames":[]})",
      R"({"version":1,"core_dump":"/c","reason":null})",
      R"({"version":1,"core_dump":7,"reason":null,"crash_frames":[]})",
      R"({"version":1,"core_dump":"/c","reason":null,"crash_frames":[{"module":"m"}]})",
      R"({"version":1,"core_dump":"/c","reason":null,"crash_frames":[{"function":null,"module":"m","build_id":null,"module_offset":-1}]})",
      R"({"version":1,"core_dump":"/c","reason":null,"crash_frames":[)" + many_frames + "]}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_frames_answer(text));
  }
  EXPECT_FALSE(parse_frames_request(R"({"version":1,"pid":0})"));
}

}  // namespace
}  // namespace oak::crash
