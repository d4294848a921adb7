/*
 * Lays a hand-off list into one zeroed piece of memory and later searches it for a GUID record.
 * Both directions work with byte offsets from the start of the list, and step from record to
 * record by the length in each header. The PHIT holds absolute addresses, so the walk turns its
 * end-of-list address back into an offset before comparing.
 */
#include "tests/metal/handoff_list.h"

#include "tests/metal/machine.h"

namespace metal {

namespace {

constexpr uint64_t kPhitSize = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
constexpr uint64_t kHeaderSize = sizeof(EFI_HOB_GENERIC_HEADER);
constexpr uint32_t kPhitVersion = 9;

uint64_t Address(const void* pointer) { return reinterpret_cast<uint64_t>(pointer); }

void WriteHeader(uint8_t* record, uint16_t type, uint16_t length) {
  auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(record);
  header->HobType.set(type);
  header->HobLength.set(length);
  header->Reserved.set(0);
}

}  // namespace

EFI_HOB_HANDOFF_INFO_TABLE* BuildList(const OtherRecord* records, uint32_t count, uint64_t free_bytes,
                                      uint64_t* list_size) {
  uint64_t size = kPhitSize + kHeaderSize + free_bytes;
  for (uint32_t k = 0; k < count; ++k) size += records[k].length;
  *list_size = size;
  uint8_t* memory = AllocateEndingAtGuard(size, "the hand-off list");
  if (memory == nullptr) return nullptr;
  // Must come before the headers are written. Record bodies and the free memory get no other
  // value.
  ZeroBytes(memory, size);
  WriteHeader(memory, EFI_HOB_TYPE_HANDOFF, kPhitSize);
  uint64_t at = kPhitSize;
  for (uint32_t k = 0; k < count; ++k) {
    WriteHeader(memory + at, records[k].type, records[k].length);
    at += records[k].length;
  }
  WriteHeader(memory + at, EFI_HOB_TYPE_END_OF_HOB_LIST, kHeaderSize);
  auto* phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(memory);
  phit->Version.set(kPhitVersion);
  phit->BootMode.set(0);
  phit->EfiMemoryBottom.set(Address(memory));
  phit->EfiMemoryTop.set(Address(memory) + size);
  phit->EfiFreeMemoryTop.set(Address(memory) + size);
  // With one 24-byte record and 100 free bytes the size is 188: the end-of-list record sits at
  // offset 80, and free memory runs from 88 to 188.
  phit->EfiFreeMemoryBottom.set(Address(memory) + at + kHeaderSize);
  phit->EfiEndOfHobList.set(Address(memory) + at);
  return phit;
}

FoundRecord FindRecord(const EFI_HOB_HANDOFF_INFO_TABLE* list, uint64_t end, const EFI_GUID& name) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(list);
  // An address below the list wraps to a huge offset, which no record position equals, so it is
  // reported as a mismatch.
  const uint64_t end_of_list = list->EfiEndOfHobList.get() - Address(list);
  FoundRecord found;
  uint64_t at = kPhitSize;
  for (uint64_t index = 1;; ++index) {
    // Testing `at > end` first keeps the subtraction from wrapping.
    if (at > end || end - at < kHeaderSize) {
      found.problem = "a record runs past the list's memory";
      return found;
    }
    const auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(bytes + at);
    const uint64_t length = header->HobLength.get();
    if (header->HobType.get() == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      if (at != end_of_list) found.problem = "the end-of-list record is not where EfiEndOfHobList says";
      return found;
    }
    // The lower bound also guarantees progress: a zero length would keep the walk on the same
    // record forever.
    if (length < kHeaderSize || end - at < length) {
      found.problem = "a record shorter than its header or past the list's memory";
      return found;
    }
    // The first match wins, but the walk goes on to check the remaining records, so `problem` can
    // be set together with `present`.
    if (!found.present && header->HobType.get() == EFI_HOB_TYPE_GUID_EXTENSION && length >= sizeof(GuidRecord)) {
      const auto* record = reinterpret_cast<const GuidRecord*>(header);
      uint32_t same = 0;
      while (same < sizeof name.bytes && record->Name.bytes[same] == name.bytes[same]) ++same;
      if (same == sizeof name.bytes) {
        found.present = true;
        found.value = record->value.get();
        found.index = index;
      }
    }
    at += length;
  }
}

}  // namespace metal
