// The hand-off list as the harness lays it down for the driver's entry,
// and as a DXE core reads it back.
//
// `BuildList`: the 56-byte PHIT, the records asked for (records of other
// types, their bytes beyond the header zero), the end-of-list record and
// `free_bytes` of free memory, ending exactly at a guard page.
//
// `FindRecord` walks the list after the entry without trusting it: every
// record must lie inside the `size` bytes the harness laid down, be at
// least 8 bytes long, and the walk must reach the end-of-list record at
// `EfiEndOfHobList`.
#pragma once

#include <stdint.h>

#include "common/efi.h"
#include "handoff/hob.h"

namespace metal {

struct OtherRecord {
  uint16_t type;
  uint16_t length;  // 8 or more
};

// Null when the memory is used up; `*size` is the list's size with its free memory.
EFI_HOB_HANDOFF_INFO_TABLE* BuildList(const OtherRecord* records, uint32_t count, uint64_t free_bytes,
                                      uint64_t* size);

struct FoundRecord {
  const char* problem = nullptr;  // the list is malformed: the walk stopped here
  bool present = false;
  uint64_t value = 0;
  uint64_t index = 0;  // the record's place in the list, the PHIT being 0
};

FoundRecord FindRecord(const EFI_HOB_HANDOFF_INFO_TABLE* list, uint64_t size, const EFI_GUID& name);

}  // namespace metal
