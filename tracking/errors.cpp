/*
 * Gives each error alternative its fixed text through one overload per type; an alternative added
 * to the variant without an overload would not compile.
 */
#include "tracking/errors.h"

namespace oak::tracking {
namespace {

std::string_view text_of(const MessageTooLarge&) { return "message too large"; }
std::string_view text_of(const DeserializeError&) { return "Deserialize error"; }
std::string_view text_of(const NetworkError&) { return "Network error"; }

}  // namespace

std::string_view text(const TrackingClientError& error) {
  return std::visit([](const auto& alternative) { return text_of(alternative); }, error);
}

}  // namespace oak::tracking
