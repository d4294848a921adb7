#include "handoff/hob.h"

uint64_t HandoffList = 0;

namespace {

enum class Search { kUpdated, kAbsent, kMalformed };

EFI_HOB_HANDOFF_INFO_TABLE* Phit() {
  return reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(static_cast<uintptr_t>(HandoffList));
}

template <typename Record>
Record* RecordAt(uint64_t address) {
  return reinterpret_cast<Record*>(static_cast<uintptr_t>(address));
}

// Walks the records behind the PHIT up to `EfiEndOfHobList`, and stores
// `value` into the first GUID record named `guid`.
//
// At this point of every iteration: PHIT + 56 <= cursor <= end, so the header
// at the cursor lies inside the list (the end-of-list record itself is 8
// bytes long).
Search SearchAndUpdate(const EFI_GUID* guid, uint64_t value) {
  const uint64_t end = Phit()->EfiEndOfHobList.get();
  uint64_t cursor = HandoffList + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  if (cursor > end) return Search::kMalformed;
  while (true) {
    const auto* header = RecordAt<EFI_HOB_GENERIC_HEADER>(cursor);
    const uint16_t type = header->HobType.get();
    // The append writes where EfiEndOfHobList points, so the walk must have
    // found the end-of-list record exactly there.
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST) return cursor == end ? Search::kAbsent : Search::kMalformed;
    const uint16_t length = header->HobLength.get();
    if (cursor == end || length < sizeof(EFI_HOB_GENERIC_HEADER) || length > end - cursor) {
      return Search::kMalformed;
    }
    if (type == EFI_HOB_TYPE_GUID_EXTENSION) {
      // A GUID record without data is 24 bytes; one too short to hold its
      // name, or a match too short to hold the 8-byte value, is malformed.
      if (length < offsetof(GuidRecord, value)) return Search::kMalformed;
      auto* record = RecordAt<GuidRecord>(cursor);
      if (GuidsEqual(guid, &record->Name)) {
        if (length < sizeof(GuidRecord)) return Search::kMalformed;
        record->value.set(value);
        return Search::kUpdated;
      }
    }
    cursor += length;
  }
}

}  // namespace

bool GuidsEqual(const EFI_GUID* a, const EFI_GUID* b) {
  for (int i = 0; i < 16; ++i) {
    if (a->bytes[i] != b->bytes[i]) return false;
  }
  return true;
}

bool UpdateGuidRecord(const EFI_GUID* guid, uint64_t value) {
  return SearchAndUpdate(guid, value) == Search::kUpdated;
}

EFI_STATUS PublishInterface(const EFI_GUID* guid, uint64_t value) {
  switch (SearchAndUpdate(guid, value)) {
    case Search::kUpdated: return EFI_SUCCESS;
    case Search::kMalformed: return EFI_INVALID_PARAMETER;
    case Search::kAbsent: break;
  }
  EFI_HOB_HANDOFF_INFO_TABLE* phit = Phit();
  const uint64_t top = phit->EfiFreeMemoryTop.get();
  const uint64_t bottom = phit->EfiFreeMemoryBottom.get();
  const uint64_t end = phit->EfiEndOfHobList.get();
  if (top < bottom) return EFI_INVALID_PARAMETER;
  if (top - bottom < sizeof(GuidRecord)) return EFI_OUT_OF_RESOURCES;
  // The new record and the moved end-of-list record take end .. end + 40;
  // on a correct list that never reaches past the free memory's top.
  if (top < end || top - end < sizeof(GuidRecord) + sizeof(EFI_HOB_GENERIC_HEADER)) {
    return EFI_INVALID_PARAMETER;
  }

  MoveBytes(RecordAt<uint8_t>(end + sizeof(GuidRecord)), RecordAt<uint8_t>(end),
            sizeof(EFI_HOB_GENERIC_HEADER));
  auto* record = RecordAt<GuidRecord>(end);
  record->Header.HobType.set(EFI_HOB_TYPE_GUID_EXTENSION);
  record->Header.HobLength.set(sizeof(GuidRecord));
  record->Header.Reserved.set(0);
  MoveBytes(&record->Name, guid, sizeof(EFI_GUID));
  record->value.set(value);
  phit->EfiEndOfHobList.set(end + sizeof(GuidRecord));
  phit->EfiFreeMemoryBottom.set(bottom + sizeof(GuidRecord));
  return EFI_SUCCESS;
}
