// The hand-off list as the preceding boot phase lays it down, and as its
// consumer reads it back.
//
// `HandoffList` builds a list in page memory: the 56-byte PHIT, the records
// asked for (records of other types first, then the pre-existing GUID
// records), the 8-byte end-of-list record and `free_bytes` of free memory.
// The region ends exactly at a guard page, so a write past the free memory
// faults at once.  PHIT: `EfiMemoryBottom` is the list's own address,
// `EfiMemoryTop` and `EfiFreeMemoryTop` the end of the free memory.
//
// `ReadList` walks a list given as bytes and the address they stood at,
// trusting nothing: every record must lie inside the bytes, be at least
// 8 bytes long and lead to the end-of-list record at `EfiEndOfHobList`.
// What does not hold is reported in `problems` and ends the walk there.
// So does a record beyond the first `kMostRecords`: no boot phase hands
// over a list of that many, and a dump of 8-byte records would otherwise
// take many times its size in memory.
// `WriteListDump` / `ReadListDump` keep a list in a file for `baton hob`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/efi.h"
#include "host/simulator/page_memory.h"

namespace baton::sim {

inline constexpr uint64_t kPhitSize = 56;
inline constexpr uint64_t kGuidRecordSize = 32;
inline constexpr uint16_t kHobHandoff = 0x0001;
inline constexpr uint16_t kHobGuidExtension = 0x0004;
inline constexpr uint16_t kHobEndOfList = 0xFFFF;
inline constexpr uint32_t kPhitVersion = 9;
inline constexpr uint64_t kMostRecords = uint64_t{1} << 16;

struct OtherRecord {
  uint16_t type;
  uint16_t length;  // 8 or more, a multiple of 8
};

struct ListLayout {
  std::vector<OtherRecord> others;
  std::vector<EFI_GUID> preexisting;  // each a 32-byte record holding value 0
  uint64_t free_bytes = 4096;
};

class HandoffList {
 public:
  explicit HandoffList(const ListLayout& layout);

  uint64_t address() const { return memory_.address() + offset_; }
  // From the PHIT to the end of the free memory.
  uint64_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {memory_.data() + offset_, size_}; }
  uint64_t guard_address() const { return memory_.guard_address(); }

 private:
  PageMemory memory_;
  uint64_t offset_;
  uint64_t size_;
};

struct ListRecord {
  uint64_t offset;  // from the PHIT
  uint16_t type;
  uint16_t length;
  std::optional<EFI_GUID> name;  // GUID records of at least 24 bytes
  std::optional<uint64_t> value; // GUID records of at least 32 bytes
};

struct ListView {
  uint64_t address = 0;
  uint32_t version = 0;
  uint32_t boot_mode = 0;
  uint64_t memory_top = 0;
  uint64_t memory_bottom = 0;
  uint64_t free_top = 0;
  uint64_t free_bottom = 0;
  uint64_t end_of_list = 0;
  std::vector<ListRecord> records;  // after the PHIT, the end-of-list record included
  std::vector<std::string> problems;

  // The first GUID record named `guid`, as the consumer finds it.
  const ListRecord* FindGuid(const EFI_GUID& guid) const;
  uint64_t free_bytes() const { return free_top >= free_bottom ? free_top - free_bottom : 0; }
};

ListView ReadList(uint64_t address, std::span<const uint8_t> bytes);

// The dump: "BATONHOB", the list's address (u64), the byte count (u64),
// then the bytes from the PHIT to the end of the free memory.
std::vector<uint8_t> MakeListDump(uint64_t address, std::span<const uint8_t> bytes);
struct ListDump {
  uint64_t address;
  std::vector<uint8_t> bytes;
};
// Nothing, with `problem` set, when the file is not a dump.
std::optional<ListDump> ParseListDump(std::span<const uint8_t> file, std::string& problem);

// The record types of the PI format, by name ("resource descriptor").
std::string HobTypeName(uint16_t type);

}  // namespace baton::sim
