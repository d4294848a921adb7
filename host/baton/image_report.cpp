/*
 * Turns an already parsed `ImageLayout` into the two forms of an image report: aligned text for
 * people and a `Json` object for programs. `LayoutText` and `LayoutJson` are the entry points, and
 * both read the layout without changing it. They share the small helpers for alignment, debug file
 * offsets and relocation totals, so the two forms agree on derived values. The text form appends
 * to one string, section by section, while the JSON form builds nested values and moves each
 * finished array into its parent. TE images take their own branch wherever a field belongs only to
 * the full PE headers.
 */
#include "host/baton/image_report.h"

#include <algorithm>
#include <span>
#include <vector>

#include "host/baton/text_table.h"
#include "host/simulator/names.h"
#include "image/pe_format.h"

namespace baton::cli {

namespace {

using sim::Hex;

// The section alignment field of a section's characteristics (bits 20-23):
// 1 << (n - 1) bytes, 0 for none given.
uint64_t SectionAlignmentOf(uint32_t characteristics) {
  // Characteristics 0x60500020 hold 5 in this field, so the result is 1 << 4 = 16 bytes. The
  // largest value accepted is 14, for 8192 bytes; 15 gives 0, the same as no alignment.
  const uint32_t field = (characteristics >> 20) & 0xF;
  return field == 0 || field > 14 ? 0 : uint64_t{1} << (field - 1);
}

// Names for the JSON form, in the order of `flags`. Set bits that `flags` does not list are
// dropped here, and a reader finds them in the raw number that `LayoutJson` stores beside the
// names.
std::vector<std::string> FlagNames(uint32_t value, std::span<const FlagName> flags, bool section) {
  std::vector<std::string> names;
  for (const FlagName& flag : flags) {
    if ((value & flag.bit) != 0) names.emplace_back(flag.name);
  }
  // Alignment is a number in a four-bit field, not a set of single flags, so its name is built
  // from the decoded size: 16 gives IMAGE_SCN_ALIGN_16BYTES. File characteristics pass `section`
  // as false, since bits 20-23 have no such meaning there.
  if (section && SectionAlignmentOf(value) != 0) {
    names.push_back("IMAGE_SCN_ALIGN_" + std::to_string(SectionAlignmentOf(value)) + "BYTES");
  }
  return names;
}

// Words for the text form. Unlike `FlagNames` it accounts for unlisted bits too: `known` gathers
// every bit that `flags` covers, set or not, and what remains of `value` is shown as one
// hexadecimal number. A value of 0 gives an empty string, which callers test before adding
// brackets or spacing.
std::string FlagWords(uint32_t value, std::span<const FlagName> flags, bool section) {
  std::string words;
  uint32_t known = 0;
  for (const FlagName& flag : flags) {
    known |= flag.bit;
    if ((value & flag.bit) != 0) words += (words.empty() ? "" : ", ") + std::string(flag.words);
  }
  if (section) {
    // Marks the whole alignment field as known, so that its bits are not repeated under "other
    // bits", even when the field decodes to 0.
    known |= 0x00F00000;
    if (SectionAlignmentOf(value) != 0) {
      words += (words.empty() ? "" : ", ") + std::string("aligned to ") + std::to_string(SectionAlignmentOf(value));
    }
  }
  if ((value & ~known) != 0) words += (words.empty() ? "" : ", ") + std::string("other bits ") + Hex(value & ~known);
  return words;
}

// "DIR64 50, ABSOLUTE 2": the types that occur, most frequent first.
std::string CountsText(const RelocationCounts& counts) {
  std::vector<unsigned> types;
  for (unsigned type = 0; type < counts.size(); ++type) {
    if (counts[type] != 0) types.push_back(type);
  }
  // The types were collected in ascending order and the sort is stable, so equal counts stay
  // ordered by type number and the same image gives the same text each time. Counts of 3 for type
  // 3 and 3 for type 10 list type 3 first.
  std::stable_sort(types.begin(), types.end(), [&](unsigned a, unsigned b) { return counts[a] > counts[b]; });
  std::string text;
  for (unsigned type : types) {
    text += (text.empty() ? "" : ", ") + RelocationTypeName(type) + " " + std::to_string(counts[type]);
  }
  return text;
}

// A TE file's section whose PE data lay within the stripped bytes has a
// place before the file's start.
std::string FileOffsetText(int64_t offset) {
  // Hex takes an unsigned value, so the sign is written separately; an offset of -40 becomes a
  // minus sign followed by Hex(40).
  return offset < 0 ? "-" + Hex(static_cast<uint64_t>(-offset)) : Hex(static_cast<uint64_t>(offset));
}

// A debug entry's data in this file; 0 stays 0 (no data in the file).
int64_t DebugFileOffset(const ImageLayout& layout, const DebugEntryLayout& entry) {
  // Tested before the TE adjustment, which would otherwise turn "no data" into an offset that
  // looks real.
  if (entry.pointer_to_raw_data == 0) return 0;
  // The pointer still counts from the start of the original PE file. In a TE file the stripped
  // bytes are gone and the TE header stands in their place: with a 40-byte header and 512 bytes
  // stripped, pointer 1024 becomes 1024 + 40 - 512 = 552. The pointer is widened to a signed
  // 64-bit value because the result can fall below zero.
  return layout.format == ImageFormat::kTe ? int64_t{entry.pointer_to_raw_data} + kTeHeaderSize - layout.stripped_size
                                           : int64_t{entry.pointer_to_raw_data};
}

// Sums every type, ABSOLUTE padding entries included: 50 DIR64 and 2 ABSOLUTE make 52.
uint64_t Total(const RelocationCounts& counts) {
  uint64_t total = 0;
  for (uint64_t count : counts) total += count;
  return total;
}

// Lists the types that occur by ascending type number, not by frequency as `CountsText` does. When
// no type occurs the array is empty.
Json CountsJson(const RelocationCounts& counts) {
  Json json = Json::MakeArray();
  for (unsigned type = 0; type < counts.size(); ++type) {
    if (counts[type] == 0) continue;
    json.Push(Json::MakeObject().Set("type", type).Set("type_name", RelocationTypeName(type)).Set("count", counts[type]));
  }
  return json;
}

Json Names(const std::vector<std::string>& names) {
  Json json = Json::MakeArray();
  for (const std::string& name : names) json.Push(name);
  return json;
}

// Zero takes the plural, as in "0 entries".
std::string Plural(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Pads to a fixed 22 columns so that the values line up. The resize also cuts: a name, after its
// two-space indent, may have at most 19 characters if a space is to remain before the value, and
// beyond 20 it loses its end.
std::string Label(const std::string& name) {
  std::string label = "  " + name;
  label.resize(22, ' ');
  return label;
}

void SectionsText(const ImageLayout& layout, std::string& text) {
  text += Label("sections") + std::to_string(layout.sections.size()) + "\n";
  // The count line already says 0; a table would be nothing but its heading.
  if (layout.sections.empty()) return;
  std::vector<std::vector<std::string>> rows = {
      {"name", "RVA", "virtual size", "file offset", "raw size", "characteristics"}};
  for (const SectionLayout& section : layout.sections) {
    // Each row must have as many cells as the heading above, in the same order. Sizes are decimal,
    // addresses and offsets hexadecimal.
    const std::string words = FlagWords(section.characteristics, SectionFlags(), true);
    rows.push_back({section.name, Hex(section.virtual_address), std::to_string(section.virtual_size),
                    FileOffsetText(SectionFileOffset(layout, section)), std::to_string(section.raw_size),
                    Hex(section.characteristics) + (words.empty() ? "" : "  " + words)});
  }
  text += Table(rows);
}

void RelocationsText(const ImageLayout& layout, std::string& text) {
  // A missing directory prints "none", which differs from a directory that is present but holds no
  // blocks: that one still gets its RVA, size and "0 blocks". The dereference below relies on this
  // return.
  if (!layout.relocations) {
    text += Label("base relocations") + "none\n";
    return;
  }
  const RelocationDirectoryLayout& relocations = *layout.relocations;
  text += Label("base relocations") + "RVA " + Hex(relocations.directory.rva) + ", " +
          std::to_string(relocations.directory.size) + " bytes: " +
          Plural(relocations.blocks.size(), "block", "blocks") + ", " +
          Plural(Total(relocations.entries_by_type), "entry", "entries");
  // The directory's own totals are used here, not a sum over the blocks. One DIR64 and one
  // ABSOLUTE entry read "2 entries (DIR64 1, ABSOLUTE 1)"; with no entries the brackets are left
  // out.
  const std::string counts = CountsText(relocations.entries_by_type);
  text += (counts.empty() ? "" : " (" + counts + ")") + "\n";
  if (relocations.blocks.empty()) return;
  std::vector<std::vector<std::string>> rows = {{"page RVA", "size", "entries"}};
  for (const RelocationBlock& block : relocations.blocks) {
    const std::string by_type = CountsText(block.entries_by_type);
    rows.push_back({Hex(block.page_rva), std::to_string(block.size),
                    std::to_string(Total(block.entries_by_type)) + (by_type.empty() ? "" : "  (" + by_type + ")")});
  }
  text += Table(rows);
}

void DebugText(const ImageLayout& layout, std::string& text) {
  if (!layout.debug) {
    text += Label("debug directory") + "none\n";
    return;
  }
  const DebugDirectoryLayout& debug = *layout.debug;
  text += Label("debug directory") + "RVA " + Hex(debug.directory.rva) + ", " + std::to_string(debug.directory.size) +
          " bytes: " + Plural(debug.entries.size(), "entry", "entries") + "\n";
  if (debug.entries.empty()) return;
  std::vector<std::vector<std::string>> rows = {{"type", "size", "RVA", "file offset", "PDB path"}};
  for (const DebugEntryLayout& entry : debug.entries) {
    // An entry without a PDB path gets an empty cell, while a path that is present but empty shows
    // as a pair of quotes.
    rows.push_back({DebugTypeName(entry.type), std::to_string(entry.size_of_data), Hex(entry.address_of_raw_data),
                    FileOffsetText(DebugFileOffset(layout, entry)), entry.pdb_path ? "\"" + *entry.pdb_path + "\"" : ""});
  }
  text += Table(rows);
}

}  // namespace

// Strings from the layout are added here without escaping; `Print` is what makes control
// characters in them visible.
std::string LayoutText(const ImageLayout& layout) {
  std::string text = Label("format") + FormatName(layout.format);
  if (layout.format != ImageFormat::kTe) text += "  (Magic " + Hex(layout.magic) + ")";
  text += "\n";
  // An empty name means the number is not a known one, and the number then stands alone without
  // brackets.
  const std::string machine = MachineName(layout.machine);
  const std::string subsystem = SubsystemName(layout.subsystem);
  text += Label("machine") + Hex(layout.machine) + (machine.empty() ? "" : "  (" + machine + ")") + "\n";
  text += Label("subsystem") + std::to_string(layout.subsystem) + (subsystem.empty() ? "" : "  (" + subsystem + ")") +
          "\n";
  if (layout.format != ImageFormat::kTe) {
    const std::string words = FlagWords(layout.characteristics, FileFlags(), false);
    text += Label("characteristics") + Hex(layout.characteristics) + (words.empty() ? "" : "  (" + words + ")") + "\n";
  } else {
    text += Label("stripped size") + std::to_string(layout.stripped_size) + "\n";
  }
  text += Label("image base") + Hex(layout.image_base) + "  (linked)\n";
  text += Label("entry point RVA") + Hex(layout.entry_point_rva) + "\n";
  if (layout.format != ImageFormat::kTe) {
    text += Label("size of image") + std::to_string(layout.size_of_image) + "\n";
    text += Label("size of headers") + std::to_string(layout.size_of_headers) + "\n";
  }
  text += Label("section alignment") + Hex(layout.section_alignment) + "\n";
  SectionsText(layout, text);
  RelocationsText(layout, text);
  DebugText(layout, text);
  // Problems come last, one line each, and nothing is printed when there are none. The JSON form
  // keeps an empty array instead.
  for (const std::string& problem : layout.problems) text += "  problem: " + problem + "\n";
  return text;
}

// Numbers stay numbers here, not hexadecimal strings. Members that exist in one format only, such
// as "magic" or "stripped_size", are left out for the other, so a consumer should look at "format"
// before expecting them.
Json LayoutJson(const ImageLayout& layout) {
  Json json = Json::MakeObject();
  json.Set("format", FormatName(layout.format));
  if (layout.format != ImageFormat::kTe) json.Set("magic", layout.magic);
  const std::string machine = MachineName(layout.machine);
  const std::string subsystem = SubsystemName(layout.subsystem);
  // The name member is set even for an unknown machine, with a default `Json()` as its value, so
  // the key can be relied on.
  json.Set("machine", layout.machine).Set("machine_name", machine.empty() ? Json() : Json(machine));
  json.Set("subsystem", layout.subsystem).Set("subsystem_name", subsystem.empty() ? Json() : Json(subsystem));
  if (layout.format != ImageFormat::kTe) {
    json.Set("characteristics", layout.characteristics)
        .Set("characteristics_names", Names(FlagNames(layout.characteristics, FileFlags(), false)));
  } else {
    json.Set("stripped_size", layout.stripped_size);
  }
  json.Set("image_base", layout.image_base).Set("entry_point_rva", layout.entry_point_rva);
  if (layout.format != ImageFormat::kTe) {
    json.Set("size_of_image", layout.size_of_image).Set("size_of_headers", layout.size_of_headers);
  }
  json.Set("section_alignment", layout.section_alignment);
  Json sections = Json::MakeArray();
  for (const SectionLayout& section : layout.sections) {
    // Both the pointer as stored in the section header and the offset in this file are given,
    // since they differ for a TE image, where "file_offset" can be negative.
    sections.Push(Json::MakeObject()
                      .Set("name", section.name)
                      .Set("rva", section.virtual_address)
                      .Set("virtual_size", section.virtual_size)
                      .Set("file_offset", SectionFileOffset(layout, section))
                      .Set("pointer_to_raw_data", section.raw_pointer)
                      .Set("raw_size", section.raw_size)
                      .Set("characteristics", section.characteristics)
                      .Set("characteristics_names", Names(FlagNames(section.characteristics, SectionFlags(), true))));
  }
  json.Set("sections", std::move(sections));
  if (layout.relocations) {
    Json blocks = Json::MakeArray();
    for (const RelocationBlock& block : layout.relocations->blocks) {
      blocks.Push(Json::MakeObject()
                      .Set("page_rva", block.page_rva)
                      .Set("size", block.size)
                      .Set("entries", Total(block.entries_by_type))
                      .Set("entries_by_type", CountsJson(block.entries_by_type)));
    }
    json.Set("base_relocations", Json::MakeObject()
                                     .Set("rva", layout.relocations->directory.rva)
                                     .Set("size", layout.relocations->directory.size)
                                     .Set("entries", Total(layout.relocations->entries_by_type))
                                     .Set("entries_by_type", CountsJson(layout.relocations->entries_by_type))
                                     .Set("blocks", std::move(blocks)));
  } else {
    // The key stays present when there is no directory, which keeps that case apart from a
    // directory with an empty "blocks" array. "debug_directory" follows the same rule.
    json.Set("base_relocations", Json());
  }
  if (layout.debug) {
    Json entries = Json::MakeArray();
    for (const DebugEntryLayout& entry : layout.debug->entries) {
      entries.Push(Json::MakeObject()
                       .Set("type", entry.type)
                       .Set("type_name", DebugTypeName(entry.type))
                       .Set("size_of_data", entry.size_of_data)
                       .Set("address_of_raw_data", entry.address_of_raw_data)
                       .Set("pointer_to_raw_data", entry.pointer_to_raw_data)
                       .Set("file_offset", DebugFileOffset(layout, entry))
                       .Set("pdb_path", entry.pdb_path ? Json(*entry.pdb_path) : Json()));
    }
    json.Set("debug_directory", Json::MakeObject()
                                    .Set("rva", layout.debug->directory.rva)
                                    .Set("size", layout.debug->directory.size)
                                    .Set("entries", std::move(entries)));
  } else {
    json.Set("debug_directory", Json());
  }
  Json problems = Json::MakeArray();
  for (const std::string& problem : layout.problems) problems.Push(problem);
  json.Set("problems", std::move(problems));
  return json;
}

}  // namespace baton::cli
