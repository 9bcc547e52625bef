#include "tracking/message.h"

namespace oak::tracking {

std::expected<void, JsonError> write_message_to(std::string&, const Message&) {
  return std::unexpected(JsonError{"not implemented yet"});
}

std::expected<std::string, JsonError> write_message(const Message& message) {
  std::string out;
  if (auto written = write_message_to(out, message); !written) {
    return std::unexpected(written.error());
  }
  return out;
}

std::expected<void, JsonError> write_batch_message_to(std::string&, const BatchMessage&) {
  return std::unexpected(JsonError{"not implemented yet"});
}

std::expected<std::string, JsonError> write_batch_message(const BatchMessage& message) {
  std::string out;
  if (auto written = write_batch_message_to(out, message); !written) {
    return std::unexpected(written.error());
  }
  return out;
}

std::expected<Message, JsonError> read_message(std::string_view) {
  return std::unexpected(JsonError{"not implemented yet"});
}

std::string_view request_path(const Message& message) {
  static constexpr std::string_view paths[] = {"/v1/identify", "/v1/track", "/v1/page",
                                               "/v1/screen",   "/v1/group", "/v1/alias",
                                               "/v1/batch"};
  return paths[message.index()];
}

}  // namespace oak::tracking
