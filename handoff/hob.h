// The hand-off block list and the GUID records the driver publishes in it.
//
// Contract.  The preceding boot phase lays down the list: a 56-byte PHIT,
// records that follow each other by `HobLength`, an end-of-list record at
// `EfiEndOfHobList`, and free memory from `EfiFreeMemoryBottom` up to
// `EfiFreeMemoryTop` right behind it.  The entry stores the list's address in
// `HandoffList`; the operations here take the list from there.
//
// A correct list is trusted: records are matched by type and name, and a new
// record is appended where the end-of-list record stood.  A malformed list is
// never walked past its end and never written outside the record being
// updated, the end-of-list record and the free memory:
//  - the walk stops at a record shorter than its 8-byte header, at a record
//    that would run past `EfiEndOfHobList`, at an end-of-list record that is
//    not the one at `EfiEndOfHobList`, and when `EfiEndOfHobList` holds no
//    end-of-list record; a GUID record too short for its name, and a
//    matching one too short for its value (32 bytes), are never read past.
//    Such a list is "malformed": nothing is updated and nothing is
//    appended (`PublishInterface` answers EFI_INVALID_PARAMETER);
//  - `EfiFreeMemoryTop` below `EfiFreeMemoryBottom`, or a new record that
//    would end above `EfiFreeMemoryTop`, refuses the append the same way.
#pragma once

#include "common/bytes.h"
#include "common/efi.h"

inline constexpr uint16_t EFI_HOB_TYPE_HANDOFF = 0x0001;
inline constexpr uint16_t EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr uint16_t EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

struct EFI_HOB_GENERIC_HEADER {
  Le16 HobType;
  Le16 HobLength;
  Le32 Reserved;
};

struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  Le32 Version;
  Le32 BootMode;
  Le64 EfiMemoryTop;
  Le64 EfiMemoryBottom;
  Le64 EfiFreeMemoryTop;     // one past the last free byte
  Le64 EfiFreeMemoryBottom;  // first free byte; raised by each append
  Le64 EfiEndOfHobList;      // address of the end-of-list record
};

// EFI_HOB_GUID_TYPE followed by the 8-byte published value.
struct GuidRecord {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  Le64 value;
};

static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);
static_assert(offsetof(EFI_HOB_GENERIC_HEADER, HobLength) == 2);
static_assert(offsetof(EFI_HOB_GENERIC_HEADER, Reserved) == 4);
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, Version) == 8);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode) == 12);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop) == 16);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryBottom) == 24);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryTop) == 32);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom) == 40);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 48);
static_assert(sizeof(GuidRecord) == 32);
static_assert(offsetof(GuidRecord, Name) == 8);
static_assert(offsetof(GuidRecord, value) == 24);

// Address of the list's first record (the PHIT); 0 until the entry runs.
extern uint64_t HandoffList;

// True when all 16 bytes agree.
bool GuidsEqual(const EFI_GUID* a, const EFI_GUID* b);

// Replaces the value of the first GUID record named `guid`; false (and the
// list untouched) when there is none or the list is malformed.
bool UpdateGuidRecord(const EFI_GUID* guid, uint64_t value);

// Updates the record named `guid` in place, or appends a new 32-byte record.
// EFI_SUCCESS; EFI_OUT_OF_RESOURCES when fewer than 32 bytes are free;
// EFI_INVALID_PARAMETER for a malformed list.  A failure writes nothing.
EFI_STATUS PublishInterface(const EFI_GUID* guid, uint64_t value);
