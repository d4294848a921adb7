// A hand-off list, as text and as JSON: the PHIT fields and every record.
// Shared by `baton run` (the list before and after the entry) and
// `baton hob` (a dumped list).
#pragma once

#include <functional>
#include <string>

#include "host/baton/json.h"
#include "host/simulator/handoff_list.h"

namespace baton::cli {

// Says what a record's value is (e.g. "RVA 0x3000 of baton.efi"); may
// return an empty text.
using ValueNote = std::function<std::string(uint64_t value)>;

// Indented by two spaces, one line per record, newline-terminated.
std::string ListText(const sim::ListView& list, const ValueNote& note);
Json ListJson(const sim::ListView& list, const ValueNote& note);

}  // namespace baton::cli
