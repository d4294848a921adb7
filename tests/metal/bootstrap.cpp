/*
 * Checks a PE32+ file and lays it out in memory as an image ready to run at a chosen base.
 * ReadHeaders comes first and turns the file into a set of header values or a refusal text.
 * PlaceImage then reads the same headers again without repeating those checks, so it must be given
 * only a file that ReadHeaders accepted. It copies headers and sections into zeroed memory, and
 * Relocate adjusts the stored addresses when the base differs from the linked one. Failures travel
 * back as texts in the results.
 */
#include "tests/metal/bootstrap.h"

#include "common/bytes.h"
#include "tests/metal/machine.h"

namespace metal {

namespace {

// PE/COFF offsets: the PE signature's place, then from the signature.
constexpr uint64_t kPeOffsetField = 0x3C;
constexpr uint64_t kCoffNumberOfSections = 6;
constexpr uint64_t kCoffSizeOfOptionalHeader = 20;
constexpr uint64_t kOptionalHeader = 24;
// From the optional header.
constexpr uint64_t kOptMagic = 0;
constexpr uint64_t kOptEntryPoint = 16;
constexpr uint64_t kOptImageBase = 24;
constexpr uint64_t kOptSectionAlignment = 32;
constexpr uint64_t kOptSizeOfImage = 56;
constexpr uint64_t kOptSizeOfHeaders = 60;
constexpr uint64_t kOptSubsystem = 68;
constexpr uint64_t kOptNumberOfDirectories = 108;
constexpr uint64_t kOptDirectories = 112;
constexpr uint64_t kBaseRelocDirectory = 5;
// 24 + 112 + 8 * 6 = 184 bytes from the signature, up to the end of the relocation directory's
// entry. One range check of this length covers the fixed fields read below.
constexpr uint64_t kHeadersRead = kOptionalHeader + kOptDirectories + 8 * (kBaseRelocDirectory + 1);
constexpr uint64_t kSectionHeaderSize = 40;
constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint16_t kRelAbsolute = 0;
constexpr uint16_t kRelDir64 = 10;

// `length` bytes at `offset` lie inside `size`; no sum that could wrap.
bool Fits(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

// Adds `delta` to every field the relocation directory names.  Null on
// success, otherwise the reason.
const char* Relocate(uint8_t* image, uint64_t size, uint64_t directory, uint64_t directory_size, uint64_t delta,
                     uint64_t* fixups) {
  if (!Fits(directory, directory_size, size)) return "the relocation directory lies outside the image";
  for (uint64_t at = 0; at < directory_size;) {
    if (!Fits(at, 8, directory_size)) return "a relocation block header runs past the directory";
    const uint64_t page = ReadLe32(image + directory + at);
    const uint64_t block_size = ReadLe32(image + directory + at + 4);
    // A block must at least cover its own 8-byte header; a size of 0 would keep `at` in place and
    // the loop would never end.
    if (block_size < 8 || !Fits(at, block_size, directory_size)) return "a relocation block of a bad size";
    // Entries are 2 bytes each and an odd byte at the end is ignored. A block of 12 bytes has
    // entries at 8 and 10.
    for (uint64_t entry = at + 8; block_size - (entry - at) >= 2; entry += 2) {
      const uint16_t value = ReadLe16(image + directory + entry);
      const uint16_t type = value >> 12;
      if (type == kRelAbsolute) continue;
      if (type != kRelDir64) return "a relocation of another type than DIR64";
      // The top 4 bits are the type and the low 12 the offset in the page: 0xA123 in page 0x2000
      // is a DIR64 field at 0x2123.
      const uint64_t field = page + (value & 0xFFF);
      if (!Fits(field, 8, size)) return "a relocation field outside the image";
      // The unsigned sum wraps, so moving down works too: from 0x400000 to 0x100000, a stored
      // 0x401000 becomes 0x101000.
      WriteLe64(image + field, ReadLe64(image + field) + delta);
      ++*fixups;
    }
    at += block_size;
  }
  return nullptr;
}

// Checks nothing itself; ReadHeaders calls it after both range checks have passed.
const uint8_t* OptionalHeader(const uint8_t* file) { return file + ReadLe32(file + kPeOffsetField) + kOptionalHeader; }

}  // namespace

PeHeaders ReadHeaders(const uint8_t* file, uint64_t file_size) {
  PeHeaders headers;
  // The length test comes first, so that no byte of a shorter file is read.
  if (!Fits(0, kPeOffsetField + 4, file_size) || file[0] != 'M' || file[1] != 'Z') {
    headers.refusal = "no MZ header";
    return headers;
  }
  const uint64_t pe = ReadLe32(file + kPeOffsetField);
  if (!Fits(pe, kHeadersRead, file_size) || ReadLe32(file + pe) != kPeSignature) {
    headers.refusal = "no PE header";
    return headers;
  }
  const uint8_t* optional = OptionalHeader(file);
  headers.image_size = ReadLe32(optional + kOptSizeOfImage);
  headers.linked_base = ReadLe64(optional + kOptImageBase);
  headers.entry_rva = ReadLe32(optional + kOptEntryPoint);
  headers.section_alignment = ReadLe32(optional + kOptSectionAlignment);
  headers.subsystem = ReadLe16(optional + kOptSubsystem);
  const uint64_t header_size = ReadLe32(optional + kOptSizeOfHeaders);
  // The table starts where the optional header's stated size ends: 0x80 + 24 + 0xF0 = 0x188.
  const uint64_t section_table = pe + kOptionalHeader + ReadLe16(file + pe + kCoffSizeOfOptionalHeader);
  const uint64_t sections = ReadLe16(file + pe + kCoffNumberOfSections);
  if (ReadLe16(optional + kOptMagic) != kPe32PlusMagic) {
    headers.refusal = "not a PE32+ image";
  } else if (!Fits(pe, kHeadersRead, header_size) || !Fits(section_table, sections * kSectionHeaderSize, header_size)) {
    headers.refusal = "the PE headers or the section table lie outside SizeOfHeaders";
  } else if (!Fits(0, header_size, headers.image_size) || !Fits(0, header_size, file_size)) {
    headers.refusal = "headers larger than the image or the file";
  } else if (headers.section_alignment < kPageSize || (headers.section_alignment & (headers.section_alignment - 1))) {
    headers.refusal = "a section alignment that is not a power of two of 4 KiB or more";
  } else if (!Fits(headers.entry_rva, 1, headers.image_size)) {
    headers.refusal = "an entry point outside the image";
  }
  return headers;
}

// `memory` must have room for headers.image_size bytes. A refusal can leave it partly filled.
Placement PlaceImage(const uint8_t* file, uint64_t file_size, const PeHeaders& headers, uint8_t* memory,
                     uint64_t base) {
  Placement placement;
  const uint8_t* optional = OptionalHeader(file);
  const uint64_t pe = ReadLe32(file + kPeOffsetField);
  const uint64_t section_table = pe + kOptionalHeader + ReadLe16(file + pe + kCoffSizeOfOptionalHeader);
  const uint64_t sections = ReadLe16(file + pe + kCoffNumberOfSections);
  // Clearing first gives gaps between sections, and the part of a section beyond its file data,
  // their zeros.
  ZeroBytes(memory, headers.image_size);
  MoveBytes(memory, file, ReadLe32(optional + kOptSizeOfHeaders));
  for (uint64_t k = 0; k < sections; ++k) {
    const uint8_t* section = file + section_table + k * kSectionHeaderSize;
    const uint64_t virtual_size = ReadLe32(section + 8);
    const uint64_t rva = ReadLe32(section + 12);
    const uint64_t raw_size = ReadLe32(section + 16);
    const uint64_t raw_offset = ReadLe32(section + 20);
    // Takes the smaller size: 0x200 raw bytes of a 0x1000-byte section leave 0xE00 zeros, and file
    // padding past the virtual size is not copied.
    const uint64_t copied = raw_size < virtual_size ? raw_size : virtual_size;
    if (!Fits(raw_offset, copied, file_size) || !Fits(rva, copied, headers.image_size)) {
      placement.refusal = "a section outside the file or the image";
      return placement;
    }
    MoveBytes(memory + rva, file + raw_offset, copied);
  }
  // The headers were copied to the start of the image, so the field has the same offset there as
  // in the file.
  WriteLe64(memory + (optional - file) + kOptImageBase, base);
  if (base == headers.linked_base) return placement;
  // The relocation directory has index 5, so at least 6 entries must be present.
  if (ReadLe32(optional + kOptNumberOfDirectories) <= kBaseRelocDirectory) {
    placement.refusal = "the image must move, and it has no relocation directory";
    return placement;
  }
  const uint8_t* directory = optional + kOptDirectories + 8 * kBaseRelocDirectory;
  placement.refusal = Relocate(memory, headers.image_size, ReadLe32(directory), ReadLe32(directory + 4),
                               base - headers.linked_base, &placement.fixups);
  return placement;
}

}  // namespace metal
