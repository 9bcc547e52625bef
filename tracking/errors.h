// Errors shared by the modules of the tracking client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace oak::tracking {

// An error of the JSON writer or reader, by its text.
struct JsonError {
  std::string text;
  bool operator==(const JsonError&) const = default;
};

// The failure of one HTTP attempt: either a final HTTP status that is not 2xx, or a failure without
// a response (connection, TLS, refused redirect, malformed URL, body), described by `text`.
struct HttpFailure {
  std::optional<std::uint16_t> status;
  std::string text;
  bool operator==(const HttpFailure&) const = default;
};

// The error of the tracking client. Each alternative has a fixed display text that does not
// include what it carries (see `text`).
struct MessageTooLarge {
  bool operator==(const MessageTooLarge&) const = default;
};
struct DeserializeError {
  JsonError error;
  bool operator==(const DeserializeError&) const = default;
};
struct NetworkError {
  HttpFailure failure;
  bool operator==(const NetworkError&) const = default;
};
using TrackingClientError = std::variant<MessageTooLarge, DeserializeError, NetworkError>;

// "message too large", "Deserialize error" or "Network error".
std::string_view text(const TrackingClientError& error);

}  // namespace oak::tracking
