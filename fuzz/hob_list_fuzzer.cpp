// Fuzz target: the hand-off list and the entry that publishes into it.
//
// Input: see fuzz/hob_list_input.h, which turns it into a hand-off list in
// one allocation of exactly its size.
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
#include "fuzz/hob_list_input.h"
#include "fuzz/port_counter.h"
#include "handoff/hob.h"

namespace {

using hob_list_input::kEndOfListField;
using hob_list_input::kEndRecordSize;
using hob_list_input::kFreeBottomField;
using hob_list_input::kFreeTopField;
using hob_list_input::kPhitSize;

constexpr uint64_t kRecordSize = 32;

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
  const uint64_t list_size = hob_list_input::HobListSize(data, size);
  std::unique_ptr<uint8_t[]> memory(new uint8_t[list_size]);
  uint8_t* list = memory.get();
  hob_list_input::LayDownHobList(data, size, list);

  ExpectedList expected(list, list_size, AddressOf(list));
  CheckEntryRun(list, list_size, expected);
  CheckEntryRun(list, list_size, expected);
  return 0;
}
