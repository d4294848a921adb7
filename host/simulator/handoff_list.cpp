/*
 * Builds the hand-off list the driver is given, reads such a list back into a ListView, and
 * converts it to and from a dump file. HandoffList writes the records first and the PHIT last,
 * because the PHIT's addresses depend on where the records ended. ReadList takes the bytes as
 * possibly malformed: it checks the range before reading and reports what is wrong as text in
 * problems. Offsets count from the list's start while the PHIT holds addresses, so ReadList needs
 * the list's address as well.
 */
#include "host/simulator/handoff_list.h"

#include <cstddef>
#include <cstring>

#include "common/bytes.h"
#include "handoff/hob.h"
#include "host/simulator/guid.h"
#include "host/simulator/names.h"

namespace baton::sim {

namespace {

// PHIT field offsets, the record header and the GUID record's fields.
// They are written here as the boot phase and the consumer, firmware built
// apart from the driver, know them from the format; the static_asserts tie
// them to the driver's layouts, so that a change on one side alone stops
// the build instead of letting the simulator agree with a wrong list.
constexpr uint64_t kVersion = 8;
constexpr uint64_t kBootMode = 12;
constexpr uint64_t kMemoryTop = 16;
constexpr uint64_t kMemoryBottom = 24;
constexpr uint64_t kFreeTop = 32;
constexpr uint64_t kFreeBottom = 40;
constexpr uint64_t kEndOfList = 48;
constexpr uint64_t kHeaderSize = 8;
constexpr uint64_t kNameOffset = 8;
constexpr uint64_t kValueOffset = 24;

static_assert(kVersion == offsetof(EFI_HOB_HANDOFF_INFO_TABLE, Version));
static_assert(kBootMode == offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode));
static_assert(kMemoryTop == offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop));
static_assert(kMemoryBottom == offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryBottom));
static_assert(kFreeTop == offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryTop));
static_assert(kFreeBottom == offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom));
static_assert(kEndOfList == offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList));
static_assert(kPhitSize == sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
static_assert(kHeaderSize == sizeof(EFI_HOB_GENERIC_HEADER));
static_assert(kNameOffset == offsetof(GuidRecord, Name));
static_assert(kValueOffset == offsetof(GuidRecord, value));
static_assert(kGuidRecordSize == sizeof(GuidRecord));
static_assert(kHobHandoff == EFI_HOB_TYPE_HANDOFF && kHobGuidExtension == EFI_HOB_TYPE_GUID_EXTENSION &&
              kHobEndOfList == EFI_HOB_TYPE_END_OF_HOB_LIST);
constexpr char kDumpMagic[8] = {'B', 'A', 'T', 'O', 'N', 'H', 'O', 'B'};
constexpr uint64_t kDumpHeader = 24;

void WriteHeader(uint8_t* at, uint16_t type, uint16_t length) {
  WriteLe16(at, type);
  WriteLe16(at + 2, length);
  WriteLe32(at + 4, 0);
}

// The exact size from the PHIT to the end of free memory: with no further records and 224 free
// bytes, 56 + 8 + 224 = 288.
uint64_t ListBytes(const ListLayout& layout) {
  uint64_t total = kPhitSize + kHeaderSize + layout.free_bytes;
  for (const OtherRecord& other : layout.others) total += other.length;
  return total + kGuidRecordSize * layout.preexisting.size();
}


}  // namespace

// Places the list so that it ends where the pages end: with 4096-byte pages, 288 bytes start at
// offset 3808. A write past the free memory then leaves the pages at once instead of landing in
// slack. A record's length includes its 8-byte header, so each entry in others needs at least 8.
HandoffList::HandoffList(const ListLayout& layout)
    : memory_(RoundUp(ListBytes(layout), PageSize()), PageSize()),
      offset_(memory_.size() - ListBytes(layout)),
      size_(ListBytes(layout)) {
  uint8_t* list = memory_.data() + offset_;
  uint64_t at = kPhitSize;
  for (const OtherRecord& other : layout.others) {
    WriteHeader(list + at, other.type, other.length);
    at += other.length;
  }
  for (const EFI_GUID& guid : layout.preexisting) {
    WriteHeader(list + at, kHobGuidExtension, kGuidRecordSize);
    std::memcpy(list + at + kNameOffset, guid.bytes, 16);
    // The entry check recognises an update by the value differing from this 0.
    WriteLe64(list + at + kValueOffset, 0);
    at += kGuidRecordSize;
  }
  WriteHeader(list + at, kHobEndOfList, kHeaderSize);
  const uint64_t base = address();
  WriteHeader(list, kHobHandoff, kPhitSize);
  WriteLe32(list + kVersion, kPhitVersion);
  WriteLe32(list + kBootMode, 0);
  WriteLe64(list + kMemoryTop, base + size_);
  WriteLe64(list + kMemoryBottom, base);
  WriteLe64(list + kFreeTop, base + size_);
  // Free memory starts right after the end-of-list record: in the 288-byte example that record is
  // at 56 and free memory runs from 64 to 288, the 224 bytes asked for.
  WriteLe64(list + kFreeBottom, base + at + kHeaderSize);
  WriteLe64(list + kEndOfList, base + at);
}

// Answers the first match, whether or not it has a value. The pointer goes into records, so it is
// valid only while the view lives and that vector is unchanged.
const ListRecord* ListView::FindGuid(const EFI_GUID& guid) const {
  for (const ListRecord& record : records) {
    if (record.type == kHobGuidExtension && record.name && SameGuid(*record.name, guid)) return &record;
  }
  return nullptr;
}

ListView ReadList(uint64_t address, std::span<const uint8_t> bytes) {
  ListView view;
  view.address = address;
  const ByteRange range{0, bytes.size()};
  if (!range.Fits(0, kPhitSize)) {
    view.problems.push_back("shorter than the 56-byte PHIT");
    return view;
  }
  const uint8_t* list = bytes.data();
  // A wrong first record is noted but does not stop the reading; the walk still starts at offset
  // 56.
  if (ReadLe16(list) != kHobHandoff || ReadLe16(list + 2) != kPhitSize) {
    view.problems.push_back("the first record is not a 56-byte PHIT (type " + Hex(ReadLe16(list)) + ", length " +
                            std::to_string(ReadLe16(list + 2)) + ")");
  }
  view.version = ReadLe32(list + kVersion);
  view.boot_mode = ReadLe32(list + kBootMode);
  view.memory_top = ReadLe64(list + kMemoryTop);
  view.memory_bottom = ReadLe64(list + kMemoryBottom);
  view.free_top = ReadLe64(list + kFreeTop);
  view.free_bottom = ReadLe64(list + kFreeBottom);
  view.end_of_list = ReadLe64(list + kEndOfList);

  // The records are walked by HobLength; at most one record per 8 bytes.
  uint64_t offset = kPhitSize;
  // The loop ends on its own: each pass either breaks or moves on by at least the 8 bytes of a
  // header.
  while (true) {
    if (view.records.size() == kMostRecords) {
      view.problems.push_back("more than " + std::to_string(kMostRecords) + " records; the walk stops at offset " +
                              Hex(offset));
      break;
    }
    if (!range.Fits(offset, kHeaderSize)) {
      view.problems.push_back("the records run past the list's bytes at offset " + Hex(offset) +
                              " without an end-of-list record");
      break;
    }
    ListRecord record{offset, ReadLe16(list + offset), ReadLe16(list + offset + 2), std::nullopt, std::nullopt};
    if (record.type == kHobEndOfList) {
      view.records.push_back(record);
      if (address + offset != view.end_of_list) {
        view.problems.push_back("the end-of-list record is at " + Hex(address + offset) + ", EfiEndOfHobList says " +
                                Hex(view.end_of_list));
      }
      break;
    }
    // A length of 0 would keep the walk at the same offset forever. The bad record stays in the
    // view for the reader, so the last record is not an end-of-list record in this case.
    if (record.length < kHeaderSize || !range.Fits(offset, record.length)) {
      view.records.push_back(record);
      view.problems.push_back("the record at offset " + Hex(offset) + " has length " + std::to_string(record.length) +
                              (record.length < kHeaderSize ? ", shorter than its header" : ", past the list's end"));
      break;
    }
    // A GUID extension of 24 to 31 bytes gets a name but no value, a shorter one neither.
    if (record.type == kHobGuidExtension && record.length >= kValueOffset) {
      EFI_GUID name;
      std::memcpy(name.bytes, list + offset + kNameOffset, 16);
      record.name = name;
      if (record.length >= kGuidRecordSize) record.value = ReadLe64(list + offset + kValueOffset);
    }
    view.records.push_back(record);
    offset += record.length;
  }
  // An end-of-list record at base + 56 needs free memory to start at base + 64 or higher; a gap is
  // accepted. The UINT64_MAX test keeps that addition from wrapping.
  if (view.free_top < view.free_bottom) {
    view.problems.push_back("EfiFreeMemoryTop " + Hex(view.free_top) + " lies below EfiFreeMemoryBottom " +
                            Hex(view.free_bottom));
  } else if (view.end_of_list > UINT64_MAX - kHeaderSize || view.free_bottom < view.end_of_list + kHeaderSize) {
    view.problems.push_back("the free memory at " + Hex(view.free_bottom) + " overlaps the end-of-list record at " +
                            Hex(view.end_of_list));
  }
  return view;
}

// The magic takes 8 bytes, the address follows at 8, the byte count at 16 and the list at 24, so a
// 288-byte list makes a 312-byte dump.
std::vector<uint8_t> MakeListDump(uint64_t address, std::span<const uint8_t> bytes) {
  std::vector<uint8_t> dump(kDumpHeader + bytes.size());
  std::memcpy(dump.data(), kDumpMagic, sizeof kDumpMagic);
  WriteLe64(dump.data() + 8, address);
  WriteLe64(dump.data() + 16, bytes.size());
  std::memcpy(dump.data() + kDumpHeader, bytes.data(), bytes.size());
  return dump;
}

std::optional<ListDump> ParseListDump(std::span<const uint8_t> file, std::string& problem) {
  if (file.size() < kDumpHeader || std::memcmp(file.data(), kDumpMagic, sizeof kDumpMagic) != 0) {
    problem = "not a hand-off list dump (no \"BATONHOB\" header; `baton run --dump-list FILE` writes them)";
    return std::nullopt;
  }
  const uint64_t count = ReadLe64(file.data() + 16);
  // The size test above keeps the subtraction from wrapping. The count must match exactly, so a
  // cut-off file and one with extra bytes are both refused.
  if (count != file.size() - kDumpHeader) {
    problem = "the dump's header promises " + std::to_string(count) + " bytes of list, the file holds " +
              std::to_string(file.size() - kDumpHeader);
    return std::nullopt;
  }
  return ListDump{ReadLe64(file.data() + 8), {file.begin() + kDumpHeader, file.end()}};
}

// Numbers without a case, 0x0008 among them, come back as the number itself, so types from a
// damaged list can be shown too.
std::string HobTypeName(uint16_t type) {
  switch (type) {
    case 0x0001: return "PHIT";
    case 0x0002: return "memory allocation";
    case 0x0003: return "resource descriptor";
    case 0x0004: return "GUID extension";
    case 0x0005: return "firmware volume";
    case 0x0006: return "CPU";
    case 0x0007: return "memory pool";
    case 0x0009: return "firmware volume 2";
    case 0x000A: return "load PEIM (unused)";
    case 0x000B: return "UEFI capsule";
    case 0x000C: return "firmware volume 3";
    case 0xFFF0: return "unused";
    case 0xFFFF: return "end of list";
    default: return "type " + Hex(type);
  }
}

}  // namespace baton::sim
