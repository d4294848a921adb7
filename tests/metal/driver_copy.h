// What the harness knows about one copy of the driver in memory, and the
// seven items a DXE core looks for in the hand-off list after its entry.
#pragma once

#include <stdint.h>

#include "common/efi.h"
#include "handoff/hob.h"
#include "tests/metal/handoff_list.h"

namespace metal {

enum ItemIndex { kCacheFlush, kJumpContext, kImageLoader, kDecompress, kExtendedDecompress, kMachineRelocate,
                 kReportStatus, kItemCount };

struct Item {
  const char* guid_name;
  EFI_GUID guid;
  const char* value_name;
  uint32_t function_slots;  // the table's leading function slots; 0 for the function itself
};
extern const Item kItems[kItemCount];

struct DriverCopy {
  const char* name;  // in reports, e.g. "baton.efi, first copy"
  uint64_t base = 0;
  uint64_t size = 0;
  EFI_HOB_HANDOFF_INFO_TABLE* list = nullptr;
  uint64_t list_size = 0;
  bool present[kItemCount] = {};
  uint64_t value[kItemCount] = {};

  bool Contains(uint64_t address, uint64_t length) const {
    return address >= base && address - base <= size && length <= size - (address - base);
  }
  // The item's table (or function), when it was published inside the image.
  template <typename T>
  const T* Table(ItemIndex item) const {
    return present[item] && Contains(value[item], sizeof(T)) ? reinterpret_cast<const T*>(value[item]) : nullptr;
  }
};

// The published tables' function slots name code of the image.
void CheckTables(const DriverCopy& driver);

// The consumer's road through the published tables of `driver`, with the
// built-in test application and its two streams.
void WalkTheRoad(const DriverCopy& driver);

// Loads a second copy of the driver file through `driver`'s image loader,
// compares it with the harness's own placement, runs its entry on a list
// of its own and compares what it publishes with `driver`'s records.
void LoadSecondCopy(const DriverCopy& driver, const uint8_t* file, uint64_t file_size, const char* file_name);

// Calls `entry` on a new list with `records` first and checks what the
// list holds afterwards; fills `copy.list` and the records found.
void RunEntry(DriverCopy& copy, uint64_t entry, const OtherRecord* records, uint32_t record_count);

}  // namespace metal
