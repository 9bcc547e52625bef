// The tracking records that the analytics stack sends to the tracking endpoint, and their JSON
// form. The same text is the body of an HTTP request and the content of a row of the persistent
// queue, so writing and reading here are the wire and storage format of the whole stack: what is
// written once must read back at every later run.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/date_time.h"
#include "tracking/errors.h"

namespace oak::tracking {

// Objects are std::map-backed, so their members are kept and written in ascending byte order of
// their names.
using Json = nlohmann::json;

// The identity of a record: written as "userId", "anonymousId", or both in that order, directly
// into the record's object.
struct UserId {
  std::string user_id{};
  bool operator==(const UserId&) const = default;
};
struct AnonymousId {
  std::string anonymous_id{};
  bool operator==(const AnonymousId&) const = default;
};
struct Both {
  std::string user_id{};
  std::string anonymous_id{};
  bool operator==(const Both&) const = default;
};
using User = std::variant<UserId, AnonymousId, Both>;

// The six record kinds. Each is written as one object: the identity, the kind's own fields in the
// order declared here, "timestamp", "context" and "integrations" when present, then one member per
// `extra` entry in key order.
struct Identify {
  User user{};
  Json traits{};
  std::optional<DateTime> timestamp{};
  std::optional<Json> context{};
  std::optional<Json> integrations{};
  std::map<std::string, Json> extra{};
  bool operator==(const Identify&) const = default;
};

struct Track {
  User user{};
  std::string event{};
  Json properties{};
  std::optional<DateTime> timestamp{};
  std::optional<Json> context{};
  std::optional<Json> integrations{};
  std::map<std::string, Json> extra{};
  bool operator==(const Track&) const = default;
};

struct Page {
  User user{};
  std::string name{};
  Json properties{};
  std::optional<DateTime> timestamp{};
  std::optional<Json> context{};
  std::optional<Json> integrations{};
  std::map<std::string, Json> extra{};
  bool operator==(const Page&) const = default;
};

struct Screen {
  User user{};
  std::string name{};
  Json properties{};
  std::optional<DateTime> timestamp{};
  std::optional<Json> context{};
  std::optional<Json> integrations{};
  std::map<std::string, Json> extra{};
  bool operator==(const Screen&) const = default;
};

struct Group {
  User user{};
  std::string group_id{};  // "groupId"
  Json traits{};
  std::optional<DateTime> timestamp{};
  std::optional<Json> context{};
  std::optional<Json> integrations{};
  std::map<std::string, Json> extra{};
  bool operator==(const Group&) const = default;
};

struct Alias {
  User user{};
  std::string previous_id{};  // "previousId"
  std::optional<DateTime> timestamp{};
  std::optional<Json> context{};
  std::optional<Json> integrations{};
  std::map<std::string, Json> extra{};
  bool operator==(const Alias&) const = default;
};

// One entry of a batch; its object starts with "type" naming the kind ("identify", "track",
// "page", "screen", "group", "alias").
using BatchMessage = std::variant<Identify, Track, Page, Screen, Group, Alias>;

// Written as "batch" (the entries in order), "context" and "integrations" when present, then the
// `extra` members in key order.
struct Batch {
  std::vector<BatchMessage> batch{};
  std::optional<Json> context{};
  std::optional<Json> integrations{};
  std::map<std::string, Json> extra{};
  bool operator==(const Batch&) const = default;
};

// A whole request body or stored row. Written without a "type" member: its text is that of the
// record it holds.
using Message = std::variant<Identify, Track, Page, Screen, Group, Alias, Batch>;

// Compact JSON, UTF-8, standard escaping. Fails with a JsonError when a timestamp cannot be
// written (the text names "year", "offset_hour" or "offset_second"), when a string is not valid
// UTF-8, when a JSON value is nested too deeply to be read back, or when an `extra` entry has the
// name of a member that the record already writes (the text could not be read back). Never throws.
std::expected<std::string, JsonError> write_message(const Message& message);

// As write_message, appending to `out`. On failure `out` is left as it was.
std::expected<void, JsonError> write_message_to(std::string& out, const Message& message);

// A batch entry: the record's text with the "type" member first, appended to `out`; on failure
// `out` is left as it was.
std::expected<void, JsonError> write_batch_message_to(std::string& out,
                                                      const BatchMessage& message);

// Reads one stored or received text. The forms are tried in the order of `Message` and the first
// that reads wins; when none does the error is "data did not match any variant of untagged enum
// Message". Malformed JSON, anything but whitespace after the value and nesting deeper than the
// reader accepts give the reader's own error. Never throws.
std::expected<Message, JsonError> read_message(std::string_view text);

// "/v1/identify", "/v1/track", "/v1/page", "/v1/screen", "/v1/group", "/v1/alias" or "/v1/batch".
std::string_view request_path(const Message& message);

}  // namespace oak::tracking
