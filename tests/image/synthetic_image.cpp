/*
 * Assembles a PE image in one byte vector: zeroed headers first, then each section's data appended
 * while its table entry is filled in, then the trailer. SizeOfImage is written last, since it
 * depends on where the furthest section ends. The remaining builders make byte runs that can serve
 * as section data, and all multi-byte fields go through the little-endian Put helpers, which write
 * into existing bytes and never grow the vector.
 */
#include "synthetic_image.h"

#include <algorithm>
#include <cstring>

namespace image_test {

// The low byte goes first whatever the host's byte order. `at` throws std::out_of_range for a
// field past the end, so the vector must be sized beforehand.
void Put16(std::vector<uint8_t>& bytes, uint64_t offset, uint16_t value) {
  for (int i = 0; i < 2; ++i) bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}
void Put32(std::vector<uint8_t>& bytes, uint64_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}
void Put64(std::vector<uint8_t>& bytes, uint64_t offset, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

BuiltImage BuildPe(const PeFixture& fixture) {
  BuiltImage image;
  const bool pe32 = fixture.pe32_layout.value_or(fixture.magic == 0x10B);
  // 224 bytes for PE32, 240 for PE32+. All 16 directories are counted even when `rva_count` is
  // smaller, so the section table does not move with it.
  const uint32_t optional_size = (pe32 ? 96 : 112) + 8 * 16;
  image.pe_offset = fixture.dos_header ? 0x40 : 0;
  const uint32_t pe = image.pe_offset;
  const uint32_t section_table = pe + 24 + optional_size;

  std::vector<uint8_t>& b = image.bytes;
  b.assign(fixture.size_of_headers, 0);
  if (fixture.dos_header) {
    b[0] = 'M';
    b[1] = 'Z';
    Put32(b, 0x3C, pe);
  }
  Put32(b, pe, 0x00004550);
  Put16(b, pe + 4, fixture.machine);
  Put16(b, pe + 6, fixture.number_of_sections.value_or(static_cast<uint16_t>(fixture.sections.size())));
  Put16(b, pe + 0x14, fixture.size_of_optional_header.value_or(static_cast<uint16_t>(optional_size)));
  Put16(b, pe + 0x16, fixture.characteristics);
  Put16(b, pe + 0x18, fixture.magic);
  Put32(b, pe + 0x28, fixture.entry_rva);
  Put32(b, pe + 0x2C, 0x1000);  // BaseOfCode
  // PE32 has a 4-byte base at 0x34, cut from the fixture's 64 bits; PE32+ has 8 bytes starting at
  // 0x30.
  if (pe32) {
    Put32(b, pe + 0x34, static_cast<uint32_t>(fixture.image_base));
  } else {
    Put64(b, pe + 0x30, fixture.image_base);
  }
  Put32(b, pe + 0x38, fixture.section_alignment);
  Put32(b, pe + 0x3C, 0x200);  // FileAlignment
  Put32(b, pe + 0x54, fixture.size_of_headers);
  Put16(b, pe + 0x5C, fixture.subsystem);
  const uint32_t directories = pe + (pe32 ? 0x78 : 0x88);
  Put32(b, directories - 4, fixture.rva_count);
  for (int i = 0; i < 16; ++i) {
    Put32(b, directories + 8 * i, fixture.directories[i][0]);
    Put32(b, directories + 8 * i + 4, fixture.directories[i][1]);
  }

  uint32_t image_end = 0x1000;
  for (size_t i = 0; i < fixture.sections.size(); ++i) {
    const SectionSpec& section = fixture.sections[i];
    const uint32_t rva = section.virtual_address;
    const uint32_t data_size = static_cast<uint32_t>(section.data.size());
    const uint32_t virtual_size = section.virtual_size.value_or(data_size);
    // Padding only grows the file: if earlier data already reaches past this RVA, the section
    // lands behind that data instead.
    if (fixture.raw_at_rva && b.size() < rva) b.resize(rva, 0);
    const uint32_t placed = static_cast<uint32_t>(b.size());
    image.raw_pointers.push_back(placed);
    b.insert(b.end(), section.data.begin(), section.data.end());
    const uint32_t header = section_table + 40 * static_cast<uint32_t>(i);
    // A header that would run past the header area is left out, though its data is still appended.
    // By default the table starts at 0x148, so 0x200 bytes hold four headers.
    if (header + 40 <= fixture.size_of_headers) {
      std::memcpy(&b[header], ".sect\0\0\0", 8);
      Put32(b, header + 8, virtual_size);
      Put32(b, header + 12, rva);
      Put32(b, header + 16, section.raw_size.value_or(data_size));
      Put32(b, header + 20, section.raw_pointer.value_or(placed));
    }
    const uint32_t end = rva + std::max(virtual_size, data_size);
    image_end = std::max(image_end, end);
  }
  image.trailer_offset = static_cast<uint32_t>(b.size());
  b.insert(b.end(), fixture.trailer.begin(), fixture.trailer.end());
  // A section at 0x1000 with 0x40 bytes ends at 0x1040, giving 0x2000.
  Put32(b, pe + 0x50, fixture.size_of_image.value_or((image_end + 0xFFF) & ~0xFFFu));
  return image;
}

std::vector<uint8_t> RelocationBlock(uint32_t page_rva, const std::vector<uint16_t>& entries,
                                     std::optional<uint32_t> block_size) {
  // No padding is added: three entries make 14 bytes.
  std::vector<uint8_t> block(8 + 2 * entries.size());
  Put32(block, 0, page_rva);
  Put32(block, 4, block_size.value_or(static_cast<uint32_t>(block.size())));
  for (size_t i = 0; i < entries.size(); ++i) Put16(block, 8 + 2 * i, entries[i]);
  return block;
}

std::vector<uint8_t> DebugEntry(uint32_t type, uint32_t size_of_data, uint32_t address_of_raw_data,
                                uint32_t pointer_to_raw_data) {
  std::vector<uint8_t> entry(28);
  Put32(entry, 12, type);
  Put32(entry, 16, size_of_data);
  Put32(entry, 20, address_of_raw_data);
  Put32(entry, 24, pointer_to_raw_data);
  return entry;
}

std::vector<uint8_t> CodeViewRecord(const char signature[4], const char* name) {
  const bool rsds = std::memcmp(signature, "RSDS", 4) == 0;
  // The nonzero fill stands in for the fields between signature and name.
  std::vector<uint8_t> record(rsds ? 24 : 16, 0x11);
  std::memcpy(record.data(), signature, 4);
  record.insert(record.end(), name, name + std::strlen(name) + 1);
  return record;
}

}  // namespace image_test
