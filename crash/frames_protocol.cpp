/*
 * Writes and parses the two JSON documents of the crash frames exchange, the request and the
 * answer, and renders single frames for other documents and for people. Both parsers go the same
 * way: parse_document checks size, syntax and version, then a Reader fetches each member by key,
 * and the first failure ends the parse with an error naming the document and usually the key.
 * Texts are made valid UTF-8 on the way out, and unknown values travel as null, since the Reader
 * takes a missing member for an error.
 */
#include "crash/frames_protocol.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace oak::crash {
namespace {

using nlohmann::json;

// The writers and the parsers below share these keys, so changing one changes both sides of the
// exchange, and the documents are no longer understood by a program built with the old key.
constexpr const char* VERSION = "version";
constexpr const char* PID = "pid";
constexpr const char* START_UNIX_NS = "start_unix_ns";
constexpr const char* UID = "uid";
constexpr const char* GID = "gid";
constexpr const char* COMM = "comm";
constexpr const char* EXECUTABLE = "executable";
constexpr const char* WORKING_DIRECTORY = "working_directory";
constexpr const char* SIGNAL = "signal";
constexpr const char* CORE_DUMPED = "core_dumped";
constexpr const char* CORE_LIMIT = "core_limit";
constexpr const char* CORE_DUMP = "core_dump";
constexpr const char* REASON = "reason";
constexpr const char* CRASH_FRAMES = "crash_frames";
constexpr const char* FUNCTION = "function";
constexpr const char* MODULE = "module";
constexpr const char* BUILD_ID = "build_id";
constexpr const char* MODULE_OFFSET = "module_offset";

// The conversion has to come before dump(), which throws on a string that is not valid UTF-8; file
// names and paths on Linux may hold any bytes.
json optional_text(const std::optional<std::string>& text) {
  return text ? json(to_utf8_lossy(*text)) : json(nullptr);
}

// Reads one member of a parsed document, saying which key was wrong when it is.
class Reader {
 public:
  // Keeps a reference and a view, no copies: the document and the text of `what` must outlive the
  // Reader.
  Reader(const json& object, std::string_view what) : object_(object), what_(what) {}

  // The pointer leads into the document and is good only while that lives unchanged. A member that
  // is null counts as present; the callers decide whether null is allowed.
  Result<const json*> member(const char* key) const {
    const auto found = object_.find(key);
    if (found == object_.end()) return fail(fmt::format("{} has no \"{}\"", what_, key));
    return &*found;
  }

  // Reads an integer that must lie in [least, most], by default the whole range of Integer. The
  // JSON library stores numbers as unsigned or signed 64-bit values, and each kind needs its own
  // comparison.
  template <typename Integer>
  Result<Integer> integer(const char* key, Integer least = std::numeric_limits<Integer>::min(),
                          Integer most = std::numeric_limits<Integer>::max()) const {
    auto value = member(key);
    if (!value) return fail(value.error());
    const json& item = **value;
    bool in_range = false;
    Integer result{};
    if (item.is_number_unsigned()) {
      const auto number = item.get<std::uint64_t>();
      // The lower bound is compared only when positive: a least of -2147483648 cast to 64 unsigned
      // bits becomes 18446744071562067968, and a plain 5 would be refused.
      in_range = number <= static_cast<std::uint64_t>(most) &&
                 (least <= 0 || number >= static_cast<std::uint64_t>(least));
      result = static_cast<Integer>(number);
    } else if (item.is_number_integer()) {
      // Parsed text brings numbers with a minus sign here. The std::cmp functions compare by
      // value, so -1 is below an unsigned least of 0 instead of wrapping to a huge number.
      const auto number = item.get<std::int64_t>();
      in_range = std::cmp_greater_equal(number, least) && std::cmp_less_equal(number, most);
      result = static_cast<Integer>(number);
    } else {
      // Fractions end here, and so does 5.0, which is stored as floating point.
      return fail(fmt::format("{}: \"{}\" is not an integer", what_, key));
    }
    // The casts above may have cut the number, as 4294967297 becomes 1 in a 32-bit int, so the
    // result must not be used before this check.
    if (!in_range) return fail(fmt::format("{}: \"{}\" is out of range", what_, key));
    return result;
  }

  // Null gives an empty optional, while a missing member or one of another type is an error.
  Result<std::optional<std::uint64_t>> optional_unsigned(const char* key) const {
    auto value = member(key);
    if (!value) return fail(value.error());
    if ((*value)->is_null()) return std::optional<std::uint64_t>();
    auto number = integer<std::uint64_t>(key);
    if (!number) return fail(number.error());
    return std::optional<std::uint64_t>(*number);
  }

  Result<std::string> text(const char* key) const {
    auto value = member(key);
    if (!value) return fail(value.error());
    if (!(*value)->is_string()) return fail(fmt::format("{}: \"{}\" is not a text", what_, key));
    return (*value)->get<std::string>();
  }

  Result<std::optional<std::string>> optional_text(const char* key) const {
    auto value = member(key);
    if (!value) return fail(value.error());
    if ((*value)->is_null()) return std::optional<std::string>();
    auto string = text(key);
    if (!string) return fail(string.error());
    return std::optional<std::string>(std::move(*string));
  }

  Result<bool> boolean(const char* key) const {
    auto value = member(key);
    if (!value) return fail(value.error());
    if (!(*value)->is_boolean())
      return fail(fmt::format("{}: \"{}\" is not true or false", what_, key));
    return (*value)->get<bool>();
  }

 private:
  const json& object_;
  std::string_view what_;
};

// The document as an object of this protocol's version.
Result<json> parse_document(std::string_view text, std::string_view what) {
  // Checked before parsing, so that an oversized text costs no parsing time or memory.
  if (text.size() > MAX_DOCUMENT_SIZE) {
    return fail(fmt::format("The {} is larger than {} bytes", what, MAX_DOCUMENT_SIZE));
  }
  // The last argument turns exceptions off: broken JSON comes back as a discarded value, tested
  // next.
  json document = json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return fail(fmt::format("The {} is not a JSON object", what));
  }
  // The version is judged before the other members, so a document of another version is reported
  // as such and not as one with a missing key.
  auto version = Reader(document, what).integer<int>(VERSION);
  if (!version) return fail(version.error());
  if (*version != FRAMES_PROTOCOL_VERSION) {
    return fail(
        fmt::format("The {} has version {}, not {}", what, *version, FRAMES_PROTOCOL_VERSION));
  }
  return document;
}

// Unwraps one member read or returns its error from the enclosing function.
#define OAK_TRY_READ(target, expression)            \
  do {                                              \
    auto oak_read_ = (expression);                  \
    if (!oak_read_) return fail(oak_read_.error()); \
    target = std::move(*oak_read_);                 \
  } while (false)

}  // namespace

std::string frames_request_text(const FramesRequest& request) {
  json document = {
      {VERSION, FRAMES_PROTOCOL_VERSION},
      {PID, request.pid},
      {START_UNIX_NS, request.start_unix_ns},
      {UID, request.uid},
      {GID, request.gid},
      {COMM, to_utf8_lossy(request.comm)},
      {EXECUTABLE, optional_text(request.executable)},
      {WORKING_DIRECTORY, optional_text(request.working_directory)},
      {SIGNAL, request.signal},
      {CORE_DUMPED, request.core_dumped},
      {CORE_LIMIT, request.core_limit ? json(*request.core_limit) : json(nullptr)},
  };
  return document.dump();
}

Result<FramesRequest> parse_frames_request(std::string_view text) {
  constexpr std::string_view WHAT = "crash frames request";
  auto document = parse_document(text, WHAT);
  if (!document) return fail(document.error());
  const Reader read(*document, WHAT);
  FramesRequest request;
  // A pid starts at 1: zero and negative numbers are refused.
  OAK_TRY_READ(request.pid, read.integer<pid_t>(PID, 1));
  OAK_TRY_READ(request.start_unix_ns, read.integer<std::int64_t>(START_UNIX_NS, 0));
  OAK_TRY_READ(request.uid, read.integer<uid_t>(UID));
  OAK_TRY_READ(request.gid, read.integer<gid_t>(GID));
  OAK_TRY_READ(request.comm, read.text(COMM));
  OAK_TRY_READ(request.executable, read.optional_text(EXECUTABLE));
  OAK_TRY_READ(request.working_directory, read.optional_text(WORKING_DIRECTORY));
  // Zero would mean that no signal ended the process; 127 is the most that the seven signal bits
  // of a wait status can hold.
  OAK_TRY_READ(request.signal, read.integer<int>(SIGNAL, 1, 127));
  OAK_TRY_READ(request.core_dumped, read.boolean(CORE_DUMPED));
  OAK_TRY_READ(request.core_limit, read.optional_unsigned(CORE_LIMIT));
  return request;
}

// The ordered type keeps the members as written here, which the attachment relies on when it
// embeds frames.
nlohmann::ordered_json frame_json(const CrashFrame& frame) {
  return {{FUNCTION, optional_text(frame.function)},
          {MODULE, to_utf8_lossy(frame.module)},
          {BUILD_ID, optional_text(frame.build_id)},
          {MODULE_OFFSET, frame.module_offset}};
}

// Serves both the answer below and the crash_frames fact of the crash request, so a change to what
// it accepts affects both.
Result<CrashFrame> frame_from_json(const json& item) {
  if (!item.is_object()) return fail("a crash frame is not an object");
  const Reader frame_read(item, "a crash frame");
  CrashFrame frame;
  OAK_TRY_READ(frame.function, frame_read.optional_text(FUNCTION));
  OAK_TRY_READ(frame.module, frame_read.text(MODULE));
  OAK_TRY_READ(frame.build_id, frame_read.optional_text(BUILD_ID));
  OAK_TRY_READ(frame.module_offset, frame_read.integer<std::uint64_t>(MODULE_OFFSET));
  return frame;
}

// A frame of render_frame in module Wanderly at offset 0x1159 reads "render_frame
// (Wanderly+0x1159)", and "Wanderly+0x1159" when the function is unknown.
std::string frame_text(const CrashFrame& frame) {
  const std::string place = fmt::format("{}+{:#x}", frame.module, frame.module_offset);
  if (!frame.function) return place;
  return fmt::format("{} ({})", *frame.function, place);
}

// The caller must set a core or a reason and keep to MAX_FRAMES frames; nothing is checked here,
// but parse_frames_answer refuses an answer that breaks either rule.
std::string frames_answer_text(const FramesAnswer& answer) {
  json frames = json::array();
  for (const CrashFrame& frame : answer.crash_frames) frames.push_back(json(frame_json(frame)));
  json document = {
      {VERSION, FRAMES_PROTOCOL_VERSION},
      {CORE_DUMP, optional_text(answer.core_dump)},
      {REASON, optional_text(answer.reason)},
      {CRASH_FRAMES, std::move(frames)},
  };
  return document.dump();
}

Result<FramesAnswer> parse_frames_answer(std::string_view text) {
  constexpr std::string_view WHAT = "crash frames answer";
  auto document = parse_document(text, WHAT);
  if (!document) return fail(document.error());
  const Reader read(*document, WHAT);
  FramesAnswer answer;
  OAK_TRY_READ(answer.core_dump, read.optional_text(CORE_DUMP));
  OAK_TRY_READ(answer.reason, read.optional_text(REASON));
  // Both together are accepted, and so is a core with an empty list of frames; only an answer that
  // explains nothing is refused.
  if (!answer.core_dump && !answer.reason) {
    return fail(fmt::format("The {} names neither a core nor a reason", WHAT));
  }
  // Borrowed from `document`, which stays alive until the return.
  const json* frames = nullptr;
  OAK_TRY_READ(frames, read.member(CRASH_FRAMES));
  if (!frames->is_array() || frames->size() > MAX_FRAMES) {
    return fail(fmt::format("The {}: \"{}\" is not an array of at most {} frames", WHAT,
                            CRASH_FRAMES, MAX_FRAMES));
  }
  for (const json& item : *frames) {
    auto frame = frame_from_json(item);
    // One broken frame fails the whole answer, so a caller never gets a list with gaps.
    if (!frame) return fail(frame.error().wrap(fmt::format("The {} is broken", WHAT)));
    answer.crash_frames.push_back(std::move(*frame));
  }
  return answer;
}

bool pipes_to_systemd_coredump(std::string_view pattern) {
  if (!pattern.starts_with('|')) return false;
  pattern.remove_prefix(1);
  while (pattern.starts_with(' ')) pattern.remove_prefix(1);
  // Without a space or newline the search gives npos, and substr takes the rest. For
  // "|/lib/systemd/systemd-coredump %P" this leaves the path, and the step below cuts it to
  // "systemd-coredump".
  std::string_view program = pattern.substr(0, pattern.find_first_of(" \n"));
  const auto slash = program.rfind('/');
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  // A pipe without a program leaves an empty name, which does not match.
  return program == "systemd-coredump";
}

}  // namespace oak::crash
