// The facts of a crash as the request and the attachment carry them: one table
// (crash_fields.cpp) gives each fact its key in each and its rendering, so that the writer, the
// reader and the attachment cannot disagree.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "crash/crash_record.h"

namespace oak::crash {

// Puts the facts that the request carries into `document`.
void put_request_facts(const CrashRecord& record, nlohmann::json& document);

// Reads those facts back from `document` into `record`, in table order. Fails with what is wrong
// with the first member that is missing, of another type or not a value of its fact.
std::expected<void, std::string> read_request_facts(const nlohmann::json& document,
                                                    CrashRecord& record);

// The facts of the attachment, members in the attachment's order.
nlohmann::ordered_json attachment_facts(const CrashRecord& record);

}  // namespace oak::crash
