#include "crash/crash_fields.h"

#include <fmt/format.h>

#include <array>

namespace oak::crash {
namespace {

using nlohmann::json;
// What a fact renders to: members keep the order they are written in, as the attachment shows
// them.
using Rendered = nlohmann::ordered_json;

// What an unknown value (an empty optional) becomes: no member at all, or null.
enum class WhenUnknown { LeftOut, Null };

// One fact of a crash: its key in the request and in the attachment (empty where it is not
// carried), what an unknown value becomes, how its value is rendered (none leaves the member
// out) and, for the request's facts, how it is read back.
struct Field {
  std::string_view request_key;
  std::string_view attachment_key;
  WhenUnknown unknown = WhenUnknown::Null;
  std::optional<Rendered> (*render)(const CrashRecord&, WhenUnknown) = nullptr;
  void (*read)(const json&, CrashRecord&) = nullptr;
};

// Whether the request may lack the member of `field`.
bool may_be_absent(const Field& field) { return field.unknown == WhenUnknown::LeftOut; }

// A value that is not what its fact can be; turned into the reader's error with its key.
struct NotAValue {
  std::string what;
};

// Renderings and readings by the type of a fact's value.
Rendered render_value(const std::string& text) { return text; }
Rendered render_value(bool answer) { return answer; }
Rendered render_value(std::uint64_t count) { return count; }
Rendered render_value(const platform::ExitStatus& status) { return platform::exit_text(status); }
Rendered render_value(const std::vector<CrashFrame>& frames) {
  Rendered array = Rendered::array();
  for (const CrashFrame& frame : frames) array.push_back(frame_json(frame));
  return array;
}

void read_value(const json& value, std::string& text) { text = value.get<std::string>(); }
void read_value(const json& value, bool& answer) { answer = value.get<bool>(); }
void read_value(const json& value, std::uint64_t& count) { count = value.get<std::uint64_t>(); }
void read_value(const json& value, std::vector<CrashFrame>& frames) {
  if (!value.is_array() || value.size() > MAX_FRAMES) {
    throw NotAValue{fmt::format("not an array of at most {} frames", MAX_FRAMES)};
  }
  for (const json& item : value) {
    auto frame = frame_from_json(item);
    if (!frame) throw NotAValue{frame.error().full_form()};
    frames.push_back(std::move(*frame));
  }
}
void read_value(const json& value, platform::ExitStatus& status) {
  const auto text = value.get<std::string>();
  const auto parsed = platform::parse_exit_text(text);
  if (!parsed) throw NotAValue{fmt::format("\"{}\" is not an exit description", text)};
  status = *parsed;
}

template <typename Value>
std::optional<Rendered> render_value(const std::optional<Value>& value, WhenUnknown unknown) {
  if (value) return render_value(*value);
  if (unknown == WhenUnknown::LeftOut) return std::nullopt;
  return Rendered(nullptr);
}
template <typename Value>
std::optional<Rendered> render_value(const Value& value, WhenUnknown) {
  return render_value(value);
}
template <typename Value>
void read_value(const json& value, std::optional<Value>& into) {
  if (value.is_null()) {
    into.reset();
    return;
  }
  Value read{};
  read_value(value, read);
  into = std::move(read);
}

// The member of `record` that `members` lead to: the record's own, then that member's, ...
template <auto... members>
constexpr auto& reach(auto& record) {
  return (record.*....*members);
}

// A fact that is a member of the record, reached through `members`, rendered and read by its
// type.
template <auto... members>
constexpr Field fact(std::string_view request_key, std::string_view attachment_key,
                     WhenUnknown unknown = WhenUnknown::Null) {
  return Field{
      .request_key = request_key,
      .attachment_key = attachment_key,
      .unknown = unknown,
      .render = [](const CrashRecord& record,
                   WhenUnknown when) { return render_value(reach<members...>(record), when); },
      .read = [](const json& value,
                 CrashRecord& record) { read_value(value, reach<members...>(record)); },
  };
}

// A fact of the attachment that is computed from the record when it is written.
constexpr Field derived(std::string_view attachment_key,
                        std::optional<Rendered> (*render)(const CrashRecord&, WhenUnknown)) {
  return Field{.request_key = {}, .attachment_key = attachment_key, .render = render};
}

// The facts, in the attachment's order. A new fact is one row here (and its member in
// CrashRecord); a value of a new type adds its render_value and read_value.
const std::array FIELDS = {
    fact<&CrashRecord::session_id>("session_id", "session_id"),
    fact<&CrashRecord::wanderly_version>("wanderly_version", "wanderly_version"),
    fact<&CrashRecord::exit>("exit_description", "exit_code"),
    fact<&CrashRecord::dialog_suppressed>("dialog_suppressed", ""),
    derived(
        "crashed_at",
        [](const CrashRecord& r, WhenUnknown) -> std::optional<Rendered> { return crashed_at(r); }),
    derived("pid",
            [](const CrashRecord& r, WhenUnknown) -> std::optional<Rendered> { return r.pid; }),
    fact<&CrashRecord::context, &CrashContext::run_ms>("wanderly_run_ms", "wanderly_run_ms",
                                                       WhenUnknown::LeftOut),
    fact<&CrashRecord::context, &CrashContext::oom_killed>("oom_killed", "oom_killed"),
    // The event's members are there when a report ran; an event without an id has a null one.
    derived("event_id",
            [](const CrashRecord& r, WhenUnknown) -> std::optional<Rendered> {
              if (!r.event) return std::nullopt;
              return r.event->event_id ? Rendered(*r.event->event_id) : Rendered(nullptr);
            }),
    derived("event_delivery",
            [](const CrashRecord& r, WhenUnknown) -> std::optional<Rendered> {
              if (!r.event) return std::nullopt;
              return Rendered(event_delivery_text(r.event->delivery));
            }),
    // Where it crashed: the core stays on this machine, only the frames go to the report.
    fact<&CrashRecord::core_dump>("", "core_dump"),
    fact<&CrashRecord::crash_frames>("crash_frames", "crash_frames", WhenUnknown::LeftOut),
};

}  // namespace

void put_request_facts(const CrashRecord& record, json& document) {
  for (const Field& field : FIELDS) {
    if (field.request_key.empty()) continue;
    if (auto value = field.render(record, field.unknown)) {
      document[std::string(field.request_key)] = json(*value);
    }
  }
}

std::expected<void, std::string> read_request_facts(const json& document, CrashRecord& record) {
  for (const Field& field : FIELDS) {
    if (field.request_key.empty()) continue;
    const std::string key(field.request_key);
    try {
      const auto member = document.find(key);
      if (member == document.end()) {
        if (may_be_absent(field)) continue;
        // at() words a missing member as the request's other members are worded.
        (void)document.at(key);
      }
      field.read(*member, record);
    } catch (const json::exception& error) {
      return std::unexpected(std::string(error.what()));
    } catch (const NotAValue& error) {
      return std::unexpected(fmt::format("{}: {}", key, error.what));
    }
  }
  return {};
}

nlohmann::ordered_json attachment_facts(const CrashRecord& record) {
  nlohmann::ordered_json facts = nlohmann::ordered_json::object();
  for (const Field& field : FIELDS) {
    if (field.attachment_key.empty()) continue;
    if (auto value = field.render(record, field.unknown)) {
      facts[std::string(field.attachment_key)] = std::move(*value);
    }
  }
  return facts;
}

}  // namespace oak::crash
