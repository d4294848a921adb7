/*
 * Lays out a hand-off list as raw little-endian bytes and reads one back through the simulator's
 * reader. The constructor sizes and fills the allocation, then stores absolute addresses in the
 * header, so the list is valid only where it was built. The accessors read and write those header
 * fields in place, which lets a test alter them afterwards.
 */
#include "tests/support/hob_list.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "host/simulator/handoff_list.h"

namespace {
constexpr uint64_t kPhitSize = 56;
constexpr uint64_t kEndRecordSize = 8;
}  // namespace

HobList::Record HobList::Guid(const EFI_GUID& name, uint64_t value, uint16_t length) {
  Record record{0x0004, std::vector<uint8_t>(length, 0)};
  // A short record gets a cut name: length 20 leaves room for 12 of the 16 bytes, and length 8 or
  // less for none.
  if (length > 8) std::memcpy(record.bytes.data() + 8, name.bytes, std::min<size_t>(16, length - 8));
  // The value takes bytes 24 to 31, so a record under 32 bytes leaves it out.
  if (length >= 32) WriteLe64(record.bytes.data() + 24, value);
  return record;
}

HobList::Record HobList::Other(uint16_t type, uint16_t length, uint8_t fill) {
  return Record{type, std::vector<uint8_t>(length, fill)};
}

HobList::HobList(std::vector<Record> records, uint64_t free_bytes) {
  uint64_t records_size = 0;
  for (const Record& r : records) records_size += r.bytes.size();
  end_offset_ = kPhitSize + records_size;
  // With one 32-byte record and 64 free bytes, the end record sits at 56 + 32 = 88 and the total
  // is 88 + 8 + 64 = 160.
  size_ = end_offset_ + kEndRecordSize + free_bytes;
  memory_.reset(new uint8_t[size_]);
  std::memset(memory_.get(), 0xCC, size_);  // free memory holds garbage

  uint8_t* p = memory_.get();
  std::memset(p, 0, kPhitSize);
  WriteLe16(p, 0x0001);
  WriteLe16(p + 2, kPhitSize);
  WriteLe32(p + 8, 9);           // Version
  WriteLe64(p + 16, address() + size_);  // EfiMemoryTop
  WriteLe64(p + 24, address());          // EfiMemoryBottom
  uint64_t offset = kPhitSize;
  for (const Record& r : records) {
    std::memcpy(p + offset, r.bytes.data(), r.bytes.size());
    // Written after the copy, so type and length replace the first four bytes of the record's own
    // content, fill included.
    WriteLe16(p + offset, r.type);
    WriteLe16(p + offset + 2, static_cast<uint16_t>(r.bytes.size()));
    offset += r.bytes.size();
  }
  std::memset(p + offset, 0, kEndRecordSize);
  WriteLe16(p + offset, 0xFFFF);
  WriteLe16(p + offset + 2, kEndRecordSize);
  set_end_of_list(address() + end_offset_);
  set_free_bottom(address() + end_offset_ + kEndRecordSize);
  set_free_top(address() + size_);
}

uint64_t HobList::end_of_list() const { return ReadLe64(memory_.get() + 48); }
uint64_t HobList::free_bottom() const { return ReadLe64(memory_.get() + 40); }
uint64_t HobList::free_top() const { return ReadLe64(memory_.get() + 32); }
void HobList::set_end_of_list(uint64_t v) { WriteLe64(memory_.get() + 48, v); }
void HobList::set_free_bottom(uint64_t v) { WriteLe64(memory_.get() + 40, v); }
void HobList::set_free_top(uint64_t v) { WriteLe64(memory_.get() + 32, v); }

std::vector<ParsedRecord> ParseHobList(const uint8_t* list, uint64_t size) {
  const baton::sim::ListView view =
      baton::sim::ReadList(reinterpret_cast<uintptr_t>(list), std::span<const uint8_t>(list, size));
  std::vector<ParsedRecord> records;
  for (const baton::sim::ListRecord& r : view.records) {
    // A missing name or value becomes zero, so a zero value here does not tell an absent one from
    // a stored zero.
    records.push_back({r.offset, r.type, r.length, r.name.value_or(EFI_GUID{}), r.value.value_or(0)});
  }
  return records;
}
