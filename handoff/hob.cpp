#include "handoff/hob.h"

uint64_t HandoffList = 0;

namespace {

enum class Search { kUpdated, kAbsent, kMalformed };

EFI_HOB_HANDOFF_INFO_TABLE* Phit() {
  return reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(static_cast<uintptr_t>(HandoffList));
}

// What an append writes at EfiEndOfHobList: the new record over the old
// end-of-list record, and that record moved behind it.
struct Appended {
  GuidRecord record;
  EFI_HOB_GENERIC_HEADER end_of_list;
};
static_assert(sizeof(Appended) == 40);

// Walks the records between the PHIT and `EfiEndOfHobList`, and stores
// `value` into the first GUID record named `guid`.  Every record is taken
// from `records` (the list up to the end-of-list record), so none is read
// past `EfiEndOfHobList`; each step moves at least 8 bytes, so the walk ends.
Search SearchAndUpdate(const EFI_GUID* guid, uint64_t value) {
  const uint64_t end = Phit()->EfiEndOfHobList.get();
  if (end < HandoffList) return Search::kMalformed;
  const ByteRange records{HandoffList, end - HandoffList};
  uint64_t cursor = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  if (cursor > records.size) return Search::kMalformed;
  while (cursor != records.size) {
    const auto* header = records.Get<EFI_HOB_GENERIC_HEADER>(cursor);
    // The append writes where EfiEndOfHobList points, so the walk must find
    // the end-of-list record exactly there and no earlier.
    if (header == nullptr || header->HobType.get() == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return Search::kMalformed;
    }
    const uint16_t length = header->HobLength.get();
    if (length < sizeof(EFI_HOB_GENERIC_HEADER)) return Search::kMalformed;
    const ByteRange record = records.Sub(cursor, length);
    if (record.empty()) return Search::kMalformed;
    if (header->HobType.get() == EFI_HOB_TYPE_GUID_EXTENSION) {
      // A GUID record without data is 24 bytes; one too short to hold its
      // name, or a match too short to hold the 8-byte value, is malformed.
      const auto* name = record.Get<EFI_GUID>(offsetof(GuidRecord, Name));
      if (name == nullptr) return Search::kMalformed;
      if (GuidsEqual(guid, name)) {
        auto* match = record.Get<GuidRecord>(0);
        if (match == nullptr) return Search::kMalformed;
        match->value.set(value);
        return Search::kUpdated;
      }
    }
    cursor += length;
  }
  // The walk has reached EfiEndOfHobList, where the append will write.
  const auto* last = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(static_cast<uintptr_t>(end));
  return last->HobType.get() == EFI_HOB_TYPE_END_OF_HOB_LIST ? Search::kAbsent : Search::kMalformed;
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
  if (top < end) return EFI_INVALID_PARAMETER;
  Appended* appended = ByteRange{end, top - end}.Get<Appended>(0);
  if (appended == nullptr) return EFI_INVALID_PARAMETER;

  MoveBytes(&appended->end_of_list, &appended->record, sizeof(EFI_HOB_GENERIC_HEADER));
  GuidRecord* record = &appended->record;
  record->Header.HobType.set(EFI_HOB_TYPE_GUID_EXTENSION);
  record->Header.HobLength.set(sizeof(GuidRecord));
  record->Header.Reserved.set(0);
  MoveBytes(&record->Name, guid, sizeof(EFI_GUID));
  record->value.set(value);
  phit->EfiEndOfHobList.set(end + sizeof(GuidRecord));
  phit->EfiFreeMemoryBottom.set(bottom + sizeof(GuidRecord));
  return EFI_SUCCESS;
}
