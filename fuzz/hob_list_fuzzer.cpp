// Fuzz target: the hand-off list and the entry that publishes into it.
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
// The list lies in one allocation of exactly its size: the PHIT, the records,
// an end-of-list record and the free memory.  Moved PHIT fields never point
// past the allocation's end (the list's own memory is the caller's promise),
// but may point anywhere below it, so the list can be malformed in every way
// the PHIT allows.
//
// The entry runs twice.  Checks: it answers EFI_SUCCESS and programs the
// serial line (four port writes) each time, and after each run the whole
// allocation holds exactly what the hand-off contract gives for the seven
// publications, worked out below on a copy: values updated in place in the
// first record of their name, records appended at the end-of-list record
// while the free memory holds 32 bytes, and a malformed list left untouched.
#include <cstring>
#include <memory>
#include <vector>

#include "common/bytes.h"
#include "entry/entry.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/port_counter.h"
#include "handoff/hob.h"

namespace {

constexpr uint64_t kPhitSize = 56;
constexpr uint64_t kEndRecordSize = 8;
constexpr uint64_t kRecordSize = 32;
constexpr uint64_t kFreeTopField = 32;
constexpr uint64_t kFreeBottomField = 40;
constexpr uint64_t kEndOfListField = 48;
constexpr size_t kInputHeaderSize = 15;
constexpr uint8_t kFreeMemoryFill = 0xCC;

struct Publication {
  const EFI_GUID* guid;
  uint64_t value;
};

uint64_t AddressOf(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The seven items in the order of publication, with the values they carry.
std::vector<Publication> Publications() {
  return {{&CacheFlushTableGuid, AddressOf(&CacheFlushTable)},
          {&JumpContextTableGuid, AddressOf(&JumpContextTable)},
          {&ImageLoaderTableGuid, AddressOf(&ImageLoaderTable)},
          {&EFI_DECOMPRESS_PROTOCOL_GUID, AddressOf(&DecompressProtocol)},
          {&ExtendedDecompressTableGuid, AddressOf(&ExtendedDecompressTable)},
          {&MachineRelocateTableGuid, AddressOf(&MachineRelocateTable)},
          {&ReportStatusGuid, reinterpret_cast<uintptr_t>(ReportStatus)}};
}

// A copy of the list at `base`, on which publications are carried out as the
// hand-off contract states them.  Addresses from the PHIT are turned into
// offsets of the copy only where bytes are touched, after the tests that the
// contract makes; those keep every touched byte inside the copy.
class ExpectedList {
 public:
  ExpectedList(const uint8_t* list, uint64_t size, uint64_t base)
      : bytes_(list, list + size), base_(base) {}

  const std::vector<uint8_t>& bytes() const { return bytes_; }

  void Publish(const EFI_GUID& guid, uint64_t value) {
    switch (UpdateOrFindEnd(guid, value)) {
      case Walk::kUpdated:
      case Walk::kMalformed: return;
      case Walk::kAbsent: Append(guid, value); return;
    }
  }

 private:
  enum class Walk { kUpdated, kAbsent, kMalformed };

  uint64_t Field(uint64_t offset) const { return ReadLe64(&bytes_[offset]); }
  uint8_t* At(uint64_t address) { return &bytes_.at(address - base_); }

  // The walk from the record behind the PHIT: records follow by HobLength,
  // none may be shorter than its header or run past EfiEndOfHobList, and the
  // walk must meet the end-of-list record exactly at EfiEndOfHobList.
  Walk UpdateOrFindEnd(const EFI_GUID& guid, uint64_t value) {
    const uint64_t end = Field(kEndOfListField);
    uint64_t cursor = base_ + kPhitSize;
    if (cursor > end) return Walk::kMalformed;
    while (true) {
      const uint16_t type = ReadLe16(At(cursor));
      if (type == EFI_HOB_TYPE_END_OF_HOB_LIST) return cursor == end ? Walk::kAbsent : Walk::kMalformed;
      const uint16_t length = ReadLe16(At(cursor) + 2);
      if (cursor == end || length < kEndRecordSize || length > end - cursor) return Walk::kMalformed;
      if (type == EFI_HOB_TYPE_GUID_EXTENSION) {
        if (length < offsetof(GuidRecord, value)) return Walk::kMalformed;
        if (std::memcmp(At(cursor) + 8, guid.bytes, sizeof(EFI_GUID)) == 0) {
          if (length < kRecordSize) return Walk::kMalformed;
          WriteLe64(At(cursor) + 24, value);
          return Walk::kUpdated;
        }
      }
      cursor += length;
    }
  }

  void Append(const EFI_GUID& guid, uint64_t value) {
    const uint64_t top = Field(kFreeTopField);
    const uint64_t bottom = Field(kFreeBottomField);
    const uint64_t end = Field(kEndOfListField);
    if (top < bottom || top - bottom < kRecordSize) return;
    if (top < end || top - end < kRecordSize + kEndRecordSize) return;
    std::memmove(At(end) + kRecordSize, At(end), kEndRecordSize);
    uint8_t* record = At(end);
    WriteLe16(record, EFI_HOB_TYPE_GUID_EXTENSION);
    WriteLe16(record + 2, kRecordSize);
    WriteLe32(record + 4, 0);
    std::memcpy(record + 8, guid.bytes, sizeof(EFI_GUID));
    WriteLe64(record + 24, value);
    WriteLe64(&bytes_[kEndOfListField], end + kRecordSize);
    WriteLe64(&bytes_[kFreeBottomField], bottom + kRecordSize);
  }

  std::vector<uint8_t> bytes_;
  uint64_t base_;
};

struct ListLayout {
  uint8_t flags;
  uint64_t free_bytes;
  uint64_t end_moved_down;
  uint64_t top_moved_down;
  uint64_t bottom;
};

ListLayout LayoutOf(const uint8_t* data, size_t size) {
  uint8_t header[kInputHeaderSize] = {};
  std::memcpy(header, data, size < kInputHeaderSize ? size : kInputHeaderSize);
  return {header[0], ReadLe16(header + 1) % 512u, ReadLe16(header + 3), ReadLe16(header + 5),
          ReadLe64(header + 7)};
}

void CheckEntryRun(uint8_t* list, uint64_t size, ExpectedList& expected) {
  const uint64_t writes_before = PortWriteCount();
  FUZZ_CHECK(DriverEntry(list) == EFI_SUCCESS);
  FUZZ_CHECK(PortWriteCount() - writes_before == 4);
  for (const Publication& item : Publications()) expected.Publish(*item.guid, item.value);
  if (std::memcmp(list, expected.bytes().data(), size) != 0) {
    for (uint64_t i = 0; i < size; ++i) {
      if (list[i] != expected.bytes()[i]) {
        std::fprintf(stderr, "list byte %llu is 0x%02X, expected 0x%02X\n",
                     static_cast<unsigned long long>(i), list[i], expected.bytes()[i]);
        break;
      }
    }
    FUZZ_CHECK(!"the list after the entry differs from the contract's");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ListLayout layout = LayoutOf(data, size);
  const uint64_t records_size = size > kInputHeaderSize ? size - kInputHeaderSize : 0;
  const uint64_t end_offset = kPhitSize + records_size;
  const uint64_t list_size = end_offset + kEndRecordSize + layout.free_bytes;

  std::unique_ptr<uint8_t[]> memory(new uint8_t[list_size]);
  uint8_t* list = memory.get();
  const uint64_t base = AddressOf(list);
  std::memset(list, kFreeMemoryFill, list_size);
  std::memset(list, 0, kPhitSize);
  WriteLe16(list, EFI_HOB_TYPE_HANDOFF);
  WriteLe16(list + 2, kPhitSize);
  WriteLe64(list + 16, base + list_size);  // EfiMemoryTop
  WriteLe64(list + 24, base);              // EfiMemoryBottom
  if (records_size != 0) std::memcpy(list + kPhitSize, data + kInputHeaderSize, records_size);
  std::memset(list + end_offset, 0, kEndRecordSize);
  WriteLe16(list + end_offset, EFI_HOB_TYPE_END_OF_HOB_LIST);
  WriteLe16(list + end_offset + 2, kEndRecordSize);

  uint64_t end = base + end_offset;
  uint64_t top = base + list_size;
  uint64_t bottom = end + kEndRecordSize;
  // Both stay below the allocation's end: the end-of-list record's 8 bytes
  // and the free memory are the list's own.
  if (layout.flags & 1) end = base + list_size - kEndRecordSize - layout.end_moved_down;
  if (layout.flags & 2) top -= layout.top_moved_down;
  if (layout.flags & 4) bottom = layout.bottom;
  WriteLe64(list + kFreeTopField, top);
  WriteLe64(list + kFreeBottomField, bottom);
  WriteLe64(list + kEndOfListField, end);

  ExpectedList expected(list, list_size, base);
  CheckEntryRun(list, list_size, expected);
  CheckEntryRun(list, list_size, expected);
  return 0;
}
