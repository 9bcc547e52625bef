#include "tracking/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <exception>
#include <span>
#include <type_traits>
#include <utility>

#include "base/json_document.h"
#include "base/utf8.h"

namespace oak::tracking {
namespace {

// Deepest nesting of objects and arrays that the reader accepts, the record's own object
// included. The writer places every record as if it were an entry of a batch (the batch object,
// its array, the entry), so that whatever it writes, alone or inside a batch, reads back.
constexpr std::size_t MAX_NESTING = 128;
constexpr std::size_t RECORD_NESTING = 3;
constexpr std::size_t BATCH_NESTING = 1;

constexpr std::string_view USER_MISMATCH = "data did not match any variant of untagged enum User";
constexpr std::string_view MESSAGE_MISMATCH =
    "data did not match any variant of untagged enum Message";

// Longest parser error text kept, before "...".
constexpr std::size_t MAX_ERROR_TEXT = 300;

std::unexpected<JsonError> json_error(std::string text) {
  return std::unexpected(JsonError{std::move(text)});
}

// The kind-specific parts of the six record kinds: the tag of a batch entry and the own fields
// in the order they are written, each handed to `visit` as (JSON key, member).
template <typename Kind>
concept RecordKind =
    std::same_as<Kind, Identify> || std::same_as<Kind, Track> || std::same_as<Kind, Page> ||
    std::same_as<Kind, Screen> || std::same_as<Kind, Group> || std::same_as<Kind, Alias>;

template <typename Kind>
constexpr std::string_view TAG = "";
template <>
constexpr std::string_view TAG<Identify> = "identify";
template <>
constexpr std::string_view TAG<Track> = "track";
template <>
constexpr std::string_view TAG<Page> = "page";
template <>
constexpr std::string_view TAG<Screen> = "screen";
template <>
constexpr std::string_view TAG<Group> = "group";
template <>
constexpr std::string_view TAG<Alias> = "alias";

template <typename Record, typename Visit>
requires std::same_as<std::remove_const_t<Record>, Identify>
void own_fields(Record& record, Visit&& visit) { visit("traits", record.traits); }
template <typename Record, typename Visit>
requires std::same_as<std::remove_const_t<Record>, Track>
void own_fields(Record& record, Visit&& visit) {
  visit("event", record.event);
  visit("properties", record.properties);
}
template <typename Record, typename Visit>
requires std::same_as<std::remove_const_t<Record>, Page> ||
    std::same_as<std::remove_const_t<Record>, Screen>
void own_fields(Record& record, Visit&& visit) {
  visit("name", record.name);
  visit("properties", record.properties);
}
template <typename Record, typename Visit>
requires std::same_as<std::remove_const_t<Record>, Group>
void own_fields(Record& record, Visit&& visit) {
  visit("groupId", record.group_id);
  visit("traits", record.traits);
}
template <typename Record, typename Visit>
requires std::same_as<std::remove_const_t<Record>, Alias>
void own_fields(Record& record, Visit&& visit) { visit("previousId", record.previous_id); }

// Appends compact JSON to `out`. The first failure is kept in `error` and ends the writing; the
// caller then cuts `out` back to where it started.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  bool failed() const { return error_.has_value(); }
  std::string take_error() { return std::move(*error_); }

  void fail(std::string text) {
    if (!error_) error_ = std::move(text);
  }

  void raw(std::string_view text) { out_.append(text); }
  void raw(char c) { out_.push_back(c); }

  // Opens a member: a comma unless it is the first of its object, then the quoted key.
  void key(std::string_view name, bool& first) {
    if (!first) out_.push_back(',');
    first = false;
    string(name);
    out_.push_back(':');
  }

  void string(std::string_view text) {
    if (const auto fault = find_utf8_fault(text)) {
      fail(
          fmt::format("string is not valid UTF-8 (invalid byte at offset {})", fault->valid_up_to));
      return;
    }
    out_.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(text.substr(run, i - run));
      run = i + 1;
      switch (c) {
        case '"':
          out_.append("\\\"");
          break;
        case '\\':
          out_.append("\\\\");
          break;
        case '\b':
          out_.append("\\b");
          break;
        case '\f':
          out_.append("\\f");
          break;
        case '\n':
          out_.append("\\n");
          break;
        case '\r':
          out_.append("\\r");
          break;
        case '\t':
          out_.append("\\t");
          break;
        default:
          fmt::format_to(std::back_inserter(out_), "\\u{:04x}", c);
      }
    }
    out_.append(text.substr(run));
    out_.push_back('"');
  }

  // `parent_nesting` is the nesting depth of the object or array that holds the value.
  void value(const Json& json, std::size_t parent_nesting) {
    switch (json.type()) {
      case Json::value_t::null:
        out_.append("null");
        return;
      case Json::value_t::boolean:
        out_.append(json.get<bool>() ? "true" : "false");
        return;
      case Json::value_t::number_integer:
        number(json.get<Json::number_integer_t>());
        return;
      case Json::value_t::number_unsigned:
        number(json.get<Json::number_unsigned_t>());
        return;
      case Json::value_t::number_float:
        floating(json.get<Json::number_float_t>());
        return;
      case Json::value_t::string:
        string(json.get_ref<const Json::string_t&>());
        return;
      case Json::value_t::array:
      case Json::value_t::object:
        container(json, parent_nesting + 1);
        return;
      case Json::value_t::binary:
      case Json::value_t::discarded:
        fail("a binary or discarded value has no JSON text");
        return;
    }
  }

 private:
  template <typename Integer>
  void number(Integer value) {
    std::array<char, 24> digits;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    out_.append(digits.data(), end);
  }

  // The shortest text that reads back to the same double. A value without a fraction or
  // exponent gets ".0" so that it reads back as a floating-point number, not an integer.
  // JSON has no NaN or infinity; they are written as null.
  void floating(double value) {
    if (!std::isfinite(value)) {
      out_.append("null");
      return;
    }
    std::array<char, 32> digits;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    const std::string_view text(digits.data(), static_cast<std::size_t>(end - digits.data()));
    out_.append(text);
    if (text.find_first_of(".e") == std::string_view::npos) out_.append(".0");
  }

  void container(const Json& json, std::size_t nesting) {
    if (nesting > MAX_NESTING) {
      fail(fmt::format("JSON value nested deeper than {} levels", MAX_NESTING));
      return;
    }
    if (json.is_array()) {
      out_.push_back('[');
      bool first = true;
      for (const Json& element : json.get_ref<const Json::array_t&>()) {
        if (!first) out_.push_back(',');
        first = false;
        value(element, nesting);
        if (failed()) return;
      }
      out_.push_back(']');
    } else {
      out_.push_back('{');
      bool first = true;
      for (const auto& [name, member] : json.get_ref<const Json::object_t&>()) {
        key(name, first);
        value(member, nesting);
        if (failed()) return;
      }
      out_.push_back('}');
    }
  }

  std::string& out_;
  std::optional<std::string> error_;
};

// An `extra` entry named like a member that the object already has would write that name twice,
// and the reader refuses a record with a repeated field: the text would be lost at its first
// reading. Such a record is refused when written instead.
void check_extra(Writer& writer, const std::map<std::string, Json>& extra,
                 std::span<const std::string_view> written) {
  if (extra.empty()) return;
  for (const std::string_view name : written) {
    if (extra.find(std::string(name)) != extra.end()) {
      writer.fail(fmt::format("extra member \"{}\" repeats a member of the record", name));
      return;
    }
  }
}

void write_extra(Writer& writer, const std::map<std::string, Json>& extra, bool& first,
                 std::size_t nesting) {
  for (const auto& [name, value] : extra) {
    writer.key(name, first);
    writer.value(value, nesting);
    if (writer.failed()) return;
  }
}

void write_optional(Writer& writer, std::string_view name, const std::optional<Json>& value,
                    bool& first, std::size_t nesting) {
  if (!value) return;
  writer.key(name, first);
  writer.value(*value, nesting);
}

template <RecordKind Kind>
void write_record(Writer& writer, const Kind& record, bool with_type) {
  // The names this object will hold, for the check against `extra`.
  std::array<std::string_view, 9> written;
  std::size_t count = 0;
  if (with_type) written[count++] = "type";
  std::visit(
      [&](const auto& user) {
        using Form = std::decay_t<decltype(user)>;
        if constexpr (!std::same_as<Form, AnonymousId>) written[count++] = "userId";
        if constexpr (!std::same_as<Form, UserId>) written[count++] = "anonymousId";
      },
      record.user);
  own_fields(record, [&](std::string_view name, const auto&) { written[count++] = name; });
  if (record.timestamp) written[count++] = "timestamp";
  if (record.context) written[count++] = "context";
  if (record.integrations) written[count++] = "integrations";
  check_extra(writer, record.extra, std::span(written.data(), count));
  if (writer.failed()) return;

  std::optional<std::string> timestamp;
  if (record.timestamp) {
    auto text = write_rfc3339(*record.timestamp);
    if (!text) {
      writer.fail(text.error().short_form());
      return;
    }
    timestamp = std::move(*text);
  }

  bool first = true;
  writer.raw('{');
  if (with_type) {
    writer.key("type", first);
    writer.string(TAG<Kind>);
  }
  std::visit(
      [&](const auto& user) {
        using Form = std::decay_t<decltype(user)>;
        if constexpr (!std::same_as<Form, AnonymousId>) {
          writer.key("userId", first);
          writer.string(user.user_id);
        }
        if constexpr (!std::same_as<Form, UserId>) {
          writer.key("anonymousId", first);
          writer.string(user.anonymous_id);
        }
      },
      record.user);
  own_fields(record, [&](std::string_view name, const auto& field) {
    writer.key(name, first);
    if constexpr (std::same_as<std::decay_t<decltype(field)>, std::string>) {
      writer.string(field);
    } else {
      writer.value(field, RECORD_NESTING);
    }
  });
  if (timestamp) {
    writer.key("timestamp", first);
    writer.string(*timestamp);
  }
  write_optional(writer, "context", record.context, first, RECORD_NESTING);
  write_optional(writer, "integrations", record.integrations, first, RECORD_NESTING);
  write_extra(writer, record.extra, first, RECORD_NESTING);
  writer.raw('}');
}

void write_batch_entry(Writer& writer, const BatchMessage& message) {
  std::visit([&](const auto& record) { write_record(writer, record, true); }, message);
}

void write_batch(Writer& writer, const Batch& batch) {
  std::array<std::string_view, 3> written;
  std::size_t count = 0;
  written[count++] = "batch";
  if (batch.context) written[count++] = "context";
  if (batch.integrations) written[count++] = "integrations";
  check_extra(writer, batch.extra, std::span(written.data(), count));
  if (writer.failed()) return;

  bool first = true;
  writer.raw('{');
  writer.key("batch", first);
  writer.raw('[');
  for (std::size_t i = 0; i < batch.batch.size() && !writer.failed(); ++i) {
    if (i != 0) writer.raw(',');
    write_batch_entry(writer, batch.batch[i]);
  }
  writer.raw(']');
  write_optional(writer, "context", batch.context, first, BATCH_NESTING);
  write_optional(writer, "integrations", batch.integrations, first, BATCH_NESTING);
  write_extra(writer, batch.extra, first, BATCH_NESTING);
  writer.raw('}');
}

template <typename Write>
std::expected<void, JsonError> write_into(std::string& out, Write&& write) {
  const std::size_t start = out.size();
  try {
    Writer writer(out);
    write(writer);
    if (writer.failed()) {
      out.resize(start);
      return json_error(writer.take_error());
    }
    return {};
  } catch (const std::exception& e) {
    out.resize(start);
    return json_error(fmt::format("JSON could not be written: {}", e.what()));
  }
}

// Names that occur more than once in one object.
using Repeats = std::vector<std::string>;

bool repeated(const Repeats& repeats, std::string_view name) {
  return std::find(repeats.begin(), repeats.end(), name) != repeats.end();
}

// Records, besides the document, the repeated names of the objects that can be records: the
// top-level object and the entries of its "batch" array.
class DocumentBuilder final : public JsonDocumentBuilder {
 public:
  DocumentBuilder() : JsonDocumentBuilder(MAX_NESTING) {}

  Repeats root_repeats;
  std::vector<Repeats> entry_repeats;  // by position in the top-level "batch" array

 private:
  enum class Role { Other, Root, BatchArray, Entry };
  struct Frame {
    Role role;
    std::size_t entry;
  };

  void opened(const Json* parent, const Json& container) override {
    Role role = Role::Other;
    std::size_t entry = 0;
    if (parent == nullptr) {
      role = container.is_object() ? Role::Root : Role::Other;
    } else if (frames_.back().role == Role::Root && current_key() == "batch" &&
               container.is_array()) {
      // A repeated "batch" replaces the array, and with it the entries' records.
      role = Role::BatchArray;
      entry_repeats.clear();
    } else if (frames_.back().role == Role::BatchArray && container.is_object()) {
      role = Role::Entry;
      entry = parent->size() - 1;
      entry_repeats.resize(entry + 1);
    }
    frames_.push_back(Frame{role, entry});
  }

  void closed() override { frames_.pop_back(); }

  void repeated(std::string_view name) override {
    const Frame& frame = frames_.back();
    if (frame.role == Role::Root) root_repeats.emplace_back(name);
    if (frame.role == Role::Entry) entry_repeats[frame.entry].emplace_back(name);
  }

  std::vector<Frame> frames_;
};

std::unexpected<JsonError> missing(std::string_view name) {
  return json_error(fmt::format("missing field `{}`", name));
}
std::unexpected<JsonError> duplicate(std::string_view name) {
  return json_error(fmt::format("duplicate field `{}`", name));
}

// A record of each kind, only to visit the names and types of its own fields.
template <RecordKind Kind>
const Kind PROTOTYPE{};

// Whether `name` is one of the keys a record kind reads itself rather than as a leftover.
template <RecordKind Kind>
bool is_named(std::string_view name) {
  if (name == "timestamp" || name == "context" || name == "integrations") return true;
  bool named = false;
  own_fields(PROTOTYPE<Kind>,
             [&](std::string_view field, const auto&) { named = named || field == name; });
  return named;
}

// What checking a record found, for building it without checking again.
struct RecordPlan {
  std::optional<DateTime> timestamp;
  std::size_t user_form = 0;  // 0 for UserId, 1 for AnonymousId
};

// Checks that `object` reads as `Kind`, without changing it. `skip` names a member that is not
// part of the record (the "type" tag of a batch entry).
template <RecordKind Kind>
std::expected<RecordPlan, JsonError> check_record(const Json::object_t& object,
                                                  const Repeats& repeats, std::string_view skip) {
  std::optional<JsonError> error;
  own_fields(PROTOTYPE<Kind>, [&](std::string_view name, const auto& field) {
    if (error) return;
    const auto found = object.find(name);
    if (found == object.end()) {
      error = missing(name).error();
    } else if (repeated(repeats, name)) {
      error = duplicate(name).error();
    } else if constexpr (std::same_as<std::decay_t<decltype(field)>, std::string>) {
      if (!found->second.is_string()) {
        error = JsonError{fmt::format("invalid type: field `{}` is not a string", name)};
      }
    }
  });
  if (error) return std::unexpected(std::move(*error));
  for (const std::string_view name : {"timestamp", "context", "integrations"}) {
    if (repeated(repeats, name)) return duplicate(name);
  }

  RecordPlan plan;
  const auto timestamp = object.find("timestamp");
  if (timestamp == object.end()) return missing("timestamp");
  if (timestamp->second.is_string()) {
    auto time = parse_rfc3339(timestamp->second.get_ref<const Json::string_t&>());
    if (!time) return json_error(fmt::format("field `timestamp`: {}", time.error().short_form()));
    plan.timestamp = *time;
  } else if (!timestamp->second.is_null()) {
    return json_error("invalid type: field `timestamp` is not a string");
  }

  // The identity comes from the leftovers; "userId" and "anonymousId" are never named keys, and
  // neither is the skipped member.
  const auto string_member = [&](std::string_view name) {
    if (name == skip) return false;
    const auto found = object.find(name);
    return found != object.end() && found->second.is_string();
  };
  const bool user_id = string_member("userId");
  const bool anonymous_id = string_member("anonymousId");
  // The forms in order: UserId, AnonymousId, Both. Both needs both members, so it would only
  // fit where UserId already did, and reading never yields it.
  if (user_id) {
    plan.user_form = 0;
  } else if (anonymous_id) {
    plan.user_form = 1;
  } else {
    return json_error(std::string(USER_MISMATCH));
  }
  return plan;
}

// Builds a record that check_record accepted, moving the values out of `object`.
template <RecordKind Kind>
Kind build_record(Json::object_t& object, const RecordPlan& plan, std::string_view skip) {
  Kind record;
  const auto take_string = [&](std::string_view name) {
    return std::move(object.find(name)->second.get_ref<Json::string_t&>());
  };
  if (plan.user_form == 0) {
    record.user = UserId{take_string("userId")};
  } else {
    record.user = AnonymousId{take_string("anonymousId")};
  }
  own_fields(record, [&](std::string_view name, auto& field) {
    Json& value = object.find(name)->second;
    if constexpr (std::same_as<std::decay_t<decltype(field)>, std::string>) {
      field = std::move(value.get_ref<Json::string_t&>());
    } else {
      field = std::move(value);
    }
  });
  record.timestamp = plan.timestamp;
  const auto take_optional = [&](std::string_view name) -> std::optional<Json> {
    const auto found = object.find(name);
    if (found == object.end() || found->second.is_null()) return std::nullopt;
    return std::move(found->second);
  };
  record.context = take_optional("context");
  record.integrations = take_optional("integrations");

  // `extra` gets every leftover except the member the identity holds.
  const std::string_view held_by_user = plan.user_form == 0 ? "userId" : "anonymousId";
  for (auto& [name, value] : object) {
    if (name == skip || name == held_by_user || is_named<Kind>(name)) continue;
    record.extra.emplace_hint(record.extra.end(), name, std::move(value));
  }
  return record;
}

// The kinds of a batch entry, in the order of BatchMessage.
using EntryCheck = std::expected<RecordPlan, JsonError> (*)(const Json::object_t&, const Repeats&,
                                                            std::string_view);
constexpr std::array<std::string_view, 6> ENTRY_TAGS = {TAG<Identify>, TAG<Track>, TAG<Page>,
                                                        TAG<Screen>,   TAG<Group>, TAG<Alias>};
constexpr std::array<EntryCheck, 6> ENTRY_CHECKS = {&check_record<Identify>, &check_record<Track>,
                                                    &check_record<Page>,     &check_record<Screen>,
                                                    &check_record<Group>,    &check_record<Alias>};

struct EntryPlan {
  std::size_t kind;
  RecordPlan record;
};

std::expected<EntryPlan, JsonError> check_entry(const Json& entry, const Repeats& repeats) {
  if (!entry.is_object()) return json_error("invalid type: a batch entry is not an object");
  const auto& object = entry.get_ref<const Json::object_t&>();
  const auto tag = object.find("type");
  if (tag == object.end()) return missing("type");
  if (repeated(repeats, "type")) return duplicate("type");
  if (!tag->second.is_string()) return json_error("invalid type: field `type` is not a string");
  const auto& name = tag->second.get_ref<const Json::string_t&>();
  const auto kind = std::find(ENTRY_TAGS.begin(), ENTRY_TAGS.end(), name);
  if (kind == ENTRY_TAGS.end()) {
    return json_error(fmt::format(
        "unknown variant `{}`, expected one of `identify`, `track`, `page`, `screen`, `group`, "
        "`alias`",
        to_utf8_lossy(name.substr(0, MAX_ERROR_TEXT))));
  }
  const auto index = static_cast<std::size_t>(kind - ENTRY_TAGS.begin());
  auto plan = ENTRY_CHECKS[index](object, repeats, "type");
  if (!plan) return std::unexpected(std::move(plan.error()));
  return EntryPlan{index, *plan};
}

BatchMessage build_entry(Json& entry, const EntryPlan& plan) {
  auto& object = entry.get_ref<Json::object_t&>();
  switch (plan.kind) {
    case 0:
      return build_record<Identify>(object, plan.record, "type");
    case 1:
      return build_record<Track>(object, plan.record, "type");
    case 2:
      return build_record<Page>(object, plan.record, "type");
    case 3:
      return build_record<Screen>(object, plan.record, "type");
    case 4:
      return build_record<Group>(object, plan.record, "type");
    default:
      return build_record<Alias>(object, plan.record, "type");
  }
}

std::expected<Batch, JsonError> read_batch(Json::object_t& object, const Repeats& repeats,
                                           const std::vector<Repeats>& entry_repeats) {
  for (const std::string_view name : {"batch", "context", "integrations"}) {
    if (repeated(repeats, name)) return duplicate(name);
  }
  const auto entries = object.find("batch");
  if (entries == object.end()) return missing("batch");
  if (!entries->second.is_array()) return json_error("invalid type: field `batch` is not an array");
  auto& array = entries->second.get_ref<Json::array_t&>();

  // Every entry is checked before any is taken apart.
  static const Repeats no_repeats;
  std::vector<EntryPlan> plans;
  plans.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    const Repeats& repeats_of_entry = i < entry_repeats.size() ? entry_repeats[i] : no_repeats;
    auto plan = check_entry(array[i], repeats_of_entry);
    if (!plan) {
      return json_error(fmt::format("batch entry {}: {}", i, plan.error().text));
    }
    plans.push_back(*plan);
  }

  Batch batch;
  batch.batch.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    batch.batch.push_back(build_entry(array[i], plans[i]));
  }
  const auto take_optional = [&](std::string_view name) -> std::optional<Json> {
    const auto found = object.find(name);
    if (found == object.end() || found->second.is_null()) return std::nullopt;
    return std::move(found->second);
  };
  batch.context = take_optional("context");
  batch.integrations = take_optional("integrations");
  for (auto& [name, value] : object) {
    if (name == "batch" || name == "context" || name == "integrations") continue;
    batch.extra.emplace_hint(batch.extra.end(), name, std::move(value));
  }
  return batch;
}

template <RecordKind Kind>
std::optional<Message> try_record(Json::object_t& object, const Repeats& repeats) {
  const auto plan = check_record<Kind>(object, repeats, "");
  if (!plan) return std::nullopt;
  return Message(build_record<Kind>(object, *plan, ""));
}

std::expected<Message, JsonError> read_document(DocumentBuilder& document) {
  if (!document.root().is_object()) return json_error(std::string(MESSAGE_MISMATCH));
  auto& object = document.root().get_ref<Json::object_t&>();
  const Repeats& repeats = document.root_repeats;
  // The forms are tried in order; a failed check leaves `object` untouched for the next one.
  if (auto message = try_record<Identify>(object, repeats)) return std::move(*message);
  if (auto message = try_record<Track>(object, repeats)) return std::move(*message);
  if (auto message = try_record<Page>(object, repeats)) return std::move(*message);
  if (auto message = try_record<Screen>(object, repeats)) return std::move(*message);
  if (auto message = try_record<Group>(object, repeats)) return std::move(*message);
  if (auto message = try_record<Alias>(object, repeats)) return std::move(*message);
  if (auto batch = read_batch(object, repeats, document.entry_repeats)) {
    return Message(std::move(*batch));
  }
  return json_error(std::string(MESSAGE_MISMATCH));
}

}  // namespace

std::expected<void, JsonError> write_message_to(std::string& out, const Message& message) {
  return write_into(out, [&](Writer& writer) {
    std::visit(
        [&](const auto& record) {
          if constexpr (std::same_as<std::decay_t<decltype(record)>, Batch>) {
            write_batch(writer, record);
          } else {
            write_record(writer, record, false);
          }
        },
        message);
  });
}

std::expected<std::string, JsonError> write_message(const Message& message) {
  std::string out;
  if (auto written = write_message_to(out, message); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return out;
}

std::expected<void, JsonError> write_batch_message_to(std::string& out,
                                                      const BatchMessage& message) {
  return write_into(out, [&](Writer& writer) { write_batch_entry(writer, message); });
}

std::expected<Message, JsonError> read_message(std::string_view text) {
  try {
    DocumentBuilder document;
    if (!document.parse(text)) {
      if (document.too_deep()) {
        return json_error(fmt::format("JSON nested deeper than {} levels", MAX_NESTING));
      }
      if (!document.failure()) return json_error("JSON could not be parsed");
      // The parser quotes the token it stopped at, which may be a whole stored string; the text
      // is kept short and valid UTF-8 so that it can go into a log line.
      std::string error = document.failure()->what;
      if (error.size() > MAX_ERROR_TEXT) {
        error.resize(MAX_ERROR_TEXT);
        error += "...";
      }
      return json_error(to_utf8_lossy(error));
    }
    return read_document(document);
  } catch (const std::exception& e) {
    return json_error(fmt::format("JSON could not be read: {}", e.what()));
  }
}

std::string_view request_path(const Message& message) {
  static constexpr std::string_view paths[] = {
      "/v1/identify", "/v1/track", "/v1/page", "/v1/screen", "/v1/group", "/v1/alias", "/v1/batch"};
  return paths[message.index()];
}

}  // namespace oak::tracking
