// A builder of small synthetic PE images, each a valid image that a test
// then bends in one place to show one fault.
//
// Default layout (PE32+, AMD64, application, linked at 0x10000000):
//   headers      file 0x000..0x200, RVA 0
//   sections     at the RVAs given, raw data packed behind the headers in
//                table order
//   SizeOfImage  the end of the last section, rounded up to a page.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"

namespace image_test {

struct SectionSpec {
  uint32_t virtual_address = 0;
  std::optional<uint32_t> virtual_size;  // default: data size
  std::vector<uint8_t> data;             // the section's raw data in the file
  std::optional<uint32_t> raw_size;      // SizeOfRawData; default: data size
  std::optional<uint32_t> raw_pointer;   // PointerToRawData; default: where data is placed
};

struct PeFixture {
  uint16_t machine = 0x8664;
  uint16_t magic = 0x20B;
  std::optional<bool> pe32_layout;  // where fields are written; default: Magic 0x10B
  uint16_t subsystem = 10;
  uint16_t characteristics = 0x0022;  // executable, large-address aware
  uint64_t image_base = 0x10000000;
  uint32_t section_alignment = 0x1000;
  uint32_t entry_rva = 0x1000;
  uint32_t rva_count = 16;
  std::optional<uint32_t> size_of_image;
  uint32_t size_of_headers = 0x200;
  std::optional<uint16_t> number_of_sections;  // default: sections.size()
  // The field only; the table is still written behind a standard optional header.
  std::optional<uint16_t> size_of_optional_header;
  bool dos_header = true;
  // Each section's data at the file offset equal to its RVA, as in images
  // meant for TE, whose header read runs up to BaseOfCode in the file.
  bool raw_at_rva = false;
  std::array<std::array<uint32_t, 2>, 16> directories{};  // VirtualAddress, Size
  std::vector<SectionSpec> sections;
  std::vector<uint8_t> trailer;  // bytes behind the last section's raw data
};

struct BuiltImage {
  std::vector<uint8_t> bytes;
  uint32_t pe_offset = 0;
  std::vector<uint32_t> raw_pointers;  // where each section's data lies in the file
  uint32_t trailer_offset = 0;
};

BuiltImage BuildPe(const PeFixture& fixture);

// One base relocation block: Page RVA, then the entries (type << 12 | offset).
std::vector<uint8_t> RelocationBlock(uint32_t page_rva, const std::vector<uint16_t>& entries,
                                     std::optional<uint32_t> block_size = std::nullopt);

// A 28-byte debug directory entry.
std::vector<uint8_t> DebugEntry(uint32_t type, uint32_t size_of_data, uint32_t address_of_raw_data,
                                uint32_t pointer_to_raw_data);

// A CodeView record: "RSDS" + GUID + age + name, or "NB10" + 12 bytes + name.
std::vector<uint8_t> CodeViewRecord(const char signature[4], const char* name);

void Put16(std::vector<uint8_t>& bytes, uint64_t offset, uint16_t value);
void Put32(std::vector<uint8_t>& bytes, uint64_t offset, uint32_t value);
void Put64(std::vector<uint8_t>& bytes, uint64_t offset, uint64_t value);

// `a` followed by `b`.
std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b);

}  // namespace image_test
