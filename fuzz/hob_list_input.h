// How an input of the hand-off list target becomes a hand-off list with free
// memory; shared by the target and by the tests that replay its corpus.
//
// Input: a 15-byte header, then the bytes of the records between the PHIT and
// the end-of-list record (taken as they are, so their types and lengths are
// the fuzzer's), missing header bytes reading as 0:
//   0      flags: bit 0 moves EfiEndOfHobList, bit 1 EfiFreeMemoryTop,
//          bit 2 replaces EfiFreeMemoryBottom
//   1..2   free bytes behind the end-of-list record (u16, modulo 512)
//   3..4   how far EfiEndOfHobList is moved down (u16)
//   5..6   how far EfiFreeMemoryTop is moved down (u16)
//   7..14  the replacement EfiFreeMemoryBottom (u64, any value)
// The list fills one region of exactly `HobListSize` bytes: the PHIT, the
// records, an end-of-list record and the free memory (filled with 0xCC).
// Moved PHIT fields never point past the region's end (the list's own memory
// is the caller's promise), but may point anywhere below it, so the list can
// be malformed in every way the PHIT allows.  The PHIT's addresses are those
// of the region where `LayDownHobList` writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"
#include "handoff/hob.h"

namespace hob_list_input {

inline constexpr uint64_t kPhitSize = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
inline constexpr uint64_t kEndRecordSize = sizeof(EFI_HOB_GENERIC_HEADER);
inline constexpr uint64_t kFreeTopField = offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryTop);
inline constexpr uint64_t kFreeBottomField = offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom);
inline constexpr uint64_t kEndOfListField = offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList);
inline constexpr size_t kInputHeaderSize = 15;
inline constexpr uint8_t kFreeMemoryFill = 0xCC;

struct Layout {
  uint8_t flags;
  uint64_t free_bytes;
  uint64_t end_moved_down;
  uint64_t top_moved_down;
  uint64_t bottom;
  uint64_t records_size;
};

inline Layout LayoutOf(const uint8_t* data, size_t size) {
  uint8_t header[kInputHeaderSize] = {};
  std::memcpy(header, data, size < kInputHeaderSize ? size : kInputHeaderSize);
  return {header[0],           ReadLe16(header + 1) % 512u,
          ReadLe16(header + 3), ReadLe16(header + 5),
          ReadLe64(header + 7), size > kInputHeaderSize ? size - kInputHeaderSize : 0};
}

inline uint64_t HobListSize(const uint8_t* data, size_t size) {
  const Layout layout = LayoutOf(data, size);
  return kPhitSize + layout.records_size + kEndRecordSize + layout.free_bytes;
}

// Writes the list for the input into the `HobListSize` bytes at `list`.
inline void LayDownHobList(const uint8_t* data, size_t size, uint8_t* list) {
  const Layout layout = LayoutOf(data, size);
  const uint64_t end_offset = kPhitSize + layout.records_size;
  const uint64_t list_size = end_offset + kEndRecordSize + layout.free_bytes;
  const uint64_t base = reinterpret_cast<uintptr_t>(list);

  std::memset(list, kFreeMemoryFill, list_size);
  std::memset(list, 0, kPhitSize);
  WriteLe16(list, EFI_HOB_TYPE_HANDOFF);
  WriteLe16(list + 2, kPhitSize);
  WriteLe64(list + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop), base + list_size);
  WriteLe64(list + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryBottom), base);
  if (layout.records_size != 0) std::memcpy(list + kPhitSize, data + kInputHeaderSize, layout.records_size);
  std::memset(list + end_offset, 0, kEndRecordSize);
  WriteLe16(list + end_offset, EFI_HOB_TYPE_END_OF_HOB_LIST);
  WriteLe16(list + end_offset + 2, kEndRecordSize);

  uint64_t end = base + end_offset;
  uint64_t top = base + list_size;
  uint64_t bottom = end + kEndRecordSize;
  // Both stay below the region's end: the end-of-list record's 8 bytes and
  // the free memory are the list's own.
  if (layout.flags & 1) end = base + list_size - kEndRecordSize - layout.end_moved_down;
  if (layout.flags & 2) top -= layout.top_moved_down;
  if (layout.flags & 4) bottom = layout.bottom;
  WriteLe64(list + kFreeTopField, top);
  WriteLe64(list + kFreeBottomField, bottom);
  WriteLe64(list + kEndOfListField, end);
}

}  // namespace hob_list_input
