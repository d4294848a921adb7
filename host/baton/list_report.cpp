/*
 * Renders one parsed hand-off list twice, as text and as JSON, by two functions that walk the same
 * records in the same order. A record's optional name and value are added only where present, and
 * the caller's note is asked for words about the value. Problems noted in the list come last in
 * both forms and do not stop the report, so the records still show beside them.
 */
#include "host/baton/list_report.h"

#include <cstdio>

#include "host/baton/text_table.h"
#include "host/simulator/guid.h"
#include "host/simulator/names.h"

namespace baton::cli {

namespace {

// Falls back to the formatted GUID when it has no known name. A record without a GUID gives an
// empty text, which leaves the last column blank or holding only the value.
std::string RecordName(const sim::ListRecord& record) {
  if (!record.name) return "";
  const std::optional<std::string_view> known = sim::GuidName(*record.name);
  return known ? std::string(*known) : sim::FormatGuid(*record.name);
}

}  // namespace

std::string ListText(const sim::ListView& list, const ValueNote& note) {
  using sim::Hex;
  std::string text;
  text += "  PHIT at " + Hex(list.address) + ": version " + std::to_string(list.version) + ", boot mode " +
          std::to_string(list.boot_mode) + ", memory " + Hex(list.memory_bottom) + " to " + Hex(list.memory_top) +
          "\n";
  text += "    EfiEndOfHobList " + Hex(list.end_of_list) + ", EfiFreeMemoryBottom " + Hex(list.free_bottom) +
          ", EfiFreeMemoryTop " + Hex(list.free_top) + ": " + std::to_string(list.free_bytes()) + " bytes free\n";
  std::vector<std::vector<std::string>> rows = {{"offset", "type", "length", "record"}};
  for (const sim::ListRecord& record : list.records) {
    std::string named = RecordName(record);
    if (record.value) {
      named += " = " + Hex(*record.value);
      // Calling an empty std::function throws std::bad_function_call, so a caller that passes no
      // note is provided for here; the value then stands without brackets.
      const std::string said = note ? note(*record.value) : "";
      if (!said.empty()) named += " (" + said + ")";
    }
    rows.push_back({Hex(record.offset), sim::HobTypeName(record.type), std::to_string(record.length), named});
  }
  text += Table(rows);
  for (const std::string& problem : list.problems) text += "    problem: " + problem + "\n";
  return text;
}

Json ListJson(const sim::ListView& list, const ValueNote& note) {
  Json phit = Json::MakeObject();
  phit.Set("version", list.version)
      .Set("boot_mode", list.boot_mode)
      .Set("EfiMemoryTop", Json(list.memory_top))
      .Set("EfiMemoryBottom", Json(list.memory_bottom))
      .Set("EfiFreeMemoryTop", Json(list.free_top))
      .Set("EfiFreeMemoryBottom", Json(list.free_bottom))
      .Set("EfiEndOfHobList", Json(list.end_of_list))
      .Set("free_bytes", list.free_bytes());
  Json records = Json::MakeArray();
  for (const sim::ListRecord& record : list.records) {
    Json item = Json::MakeObject();
    item.Set("offset", record.offset).Set("type", record.type).Set("type_name", sim::HobTypeName(record.type));
    item.Set("length", record.length);
    if (record.name) {
      item.Set("guid", sim::FormatGuid(*record.name));
      // The GUID itself is written whether or not it has a known name, unlike in the text, which
      // shows one or the other, so a reader of the JSON can match on "guid" in both cases.
      if (std::optional<std::string_view> known = sim::GuidName(*record.name)) item.Set("guid_name", std::string(*known));
    }
    if (record.value) {
      item.Set("value", Json(*record.value));
      const std::string said = note ? note(*record.value) : "";
      if (!said.empty()) item.Set("value_note", said);
    }
    records.Push(std::move(item));
  }
  Json problems = Json::MakeArray();
  for (const std::string& problem : list.problems) problems.Push(problem);
  Json json = Json::MakeObject();
  json.Set("address", Json(list.address)).Set("phit", std::move(phit)).Set("records", std::move(records));
  json.Set("problems", std::move(problems));
  return json;
}

}  // namespace baton::cli
