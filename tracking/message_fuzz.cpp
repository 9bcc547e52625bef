// Stored and received records, two ways. An input that starts with a NUL byte builds a record
// from the rest (strings, JSON values, timestamps and extra members as the input says) and checks
// the writer: whatever it writes reads back to the same record. Any other input is read as a
// stored text: it either fails to read or reads to a record that writes, reads back to the same
// record and writes to the same text again.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "tracking/message.h"

namespace {

using namespace oak::tracking;

// The record as reading gives it back, by the rules of the format: the form Both reads as UserId
// with "anonymousId" among the extra members, and a null context or integrations reads as
// absent.
template <typename Record>
void as_read(Record& record) {
  if (const auto* both = std::get_if<Both>(&record.user)) {
    const Both held = *both;
    record.user = UserId{held.user_id};
    record.extra["anonymousId"] = held.anonymous_id;
  }
  if (record.context && record.context->is_null()) record.context.reset();
  if (record.integrations && record.integrations->is_null()) record.integrations.reset();
}

void as_read(Batch& batch) {
  for (auto& entry : batch.batch) std::visit([](auto& record) { as_read(record); }, entry);
  if (batch.context && batch.context->is_null()) batch.context.reset();
  if (batch.integrations && batch.integrations->is_null()) batch.integrations.reset();
}

// A record of one of the six kinds without a timestamp is written without the member, which the
// reader requires: such a text does not read back, by the format's rules. Records are always
// stored with their timestamp set.
bool every_record_has_a_timestamp(const Message& message) {
  return std::visit(
      [](const auto& record) {
        if constexpr (std::same_as<std::decay_t<decltype(record)>, Batch>) {
          return std::all_of(record.batch.begin(), record.batch.end(), [](const auto& entry) {
            return std::visit([](const auto& one) { return one.timestamp.has_value(); }, entry);
          });
        } else {
          return record.timestamp.has_value();
        }
      },
      message);
}

// Whatever the writer writes reads back to the same record, and that writes the same text again.
// The format does not name the kind of a record outside a batch: reading takes the first kind in
// the order of Message whose members are all there, so a record may read back as an earlier kind.
void check_round_trip(const Message& message) {
  const auto text = write_message(message);
  // The writer refuses some records on purpose (a timestamp it cannot write, text that is not
  // UTF-8, an extra member named like one it writes); they are never stored or sent.
  if (!text) return;
  const auto again = read_message(*text);
  if (!again) {
    if (!every_record_has_a_timestamp(message)) return;
    oak::fuzz::property_broken("written record does not read back",
                               *text + "\n" + again.error().text);
  }
  if (again->index() > message.index()) {
    oak::fuzz::property_broken("written record reads back as a later kind", *text);
  }
  if (again->index() == message.index()) {
    Message expected = message;
    std::visit([](auto& record) { as_read(record); }, expected);
    if (!(*again == expected))
      oak::fuzz::property_broken("written record reads back different", *text);
  }
  const auto text_again = write_message(*again);
  if (!text_again) oak::fuzz::property_broken("read record does not write", *text);
  const auto third = read_message(*text_again);
  if (!third || !(*third == *again))
    oak::fuzz::property_broken("second round differs", *text_again);
}

Json json_value(FuzzedDataProvider& input) {
  const std::string text = input.ConsumeRandomLengthString(64);
  Json value = Json::parse(text, nullptr, false);
  return value.is_discarded() ? Json(text) : value;
}

std::optional<Json> optional_json(FuzzedDataProvider& input) {
  if (!input.ConsumeBool()) return std::nullopt;
  return json_value(input);
}

User user(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 2)) {
    case 0:
      return UserId{input.ConsumeRandomLengthString(16)};
    case 1:
      return AnonymousId{input.ConsumeRandomLengthString(16)};
    default:
      return Both{input.ConsumeRandomLengthString(16), input.ConsumeRandomLengthString(16)};
  }
}

template <typename Record>
void common_fields(FuzzedDataProvider& input, Record& record) {
  record.user = user(input);
  if (input.ConsumeBool()) {
    record.timestamp = oak::DateTime{input.ConsumeIntegral<std::int64_t>(),
                                     input.ConsumeIntegralInRange<std::uint32_t>(0, 999'999'999),
                                     input.ConsumeIntegralInRange<std::int32_t>(-90'000, 90'000)};
  }
  record.context = optional_json(input);
  record.integrations = optional_json(input);
  const int extras = input.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < extras; ++i) {
    record.extra[input.ConsumeRandomLengthString(16)] = json_value(input);
  }
}

BatchMessage batch_message(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 5)) {
    case 0: {
      Identify record;
      record.traits = json_value(input);
      common_fields(input, record);
      return record;
    }
    case 1: {
      Track record;
      record.event = input.ConsumeRandomLengthString(16);
      record.properties = json_value(input);
      common_fields(input, record);
      return record;
    }
    case 2: {
      Page record;
      record.name = input.ConsumeRandomLengthString(16);
      record.properties = json_value(input);
      common_fields(input, record);
      return record;
    }
    case 3: {
      Screen record;
      record.name = input.ConsumeRandomLengthString(16);
      record.properties = json_value(input);
      common_fields(input, record);
      return record;
    }
    case 4: {
      Group record;
      record.group_id = input.ConsumeRandomLengthString(16);
      record.traits = json_value(input);
      common_fields(input, record);
      return record;
    }
    default: {
      Alias record;
      record.previous_id = input.ConsumeRandomLengthString(16);
      common_fields(input, record);
      return record;
    }
  }
}

Message built_message(FuzzedDataProvider& input) {
  if (!input.ConsumeBool()) {
    return std::visit([](auto&& record) -> Message { return std::move(record); },
                      batch_message(input));
  }
  Batch batch;
  const int entries = input.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < entries; ++i) batch.batch.push_back(batch_message(input));
  batch.context = optional_json(input);
  batch.integrations = optional_json(input);
  if (input.ConsumeBool()) batch.extra[input.ConsumeRandomLengthString(16)] = json_value(input);
  return batch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == 0) {
    FuzzedDataProvider input(data + 1, size - 1);
    check_round_trip(built_message(input));
    return 0;
  }
  const auto message = read_message(oak::fuzz::as_text(data, size));
  if (message) check_round_trip(*message);
  return 0;
}
