// Builds hand-off lists in memory for tests: a 56-byte PHIT, the records
// added in order, the end-of-list record, and `free_bytes` of free memory,
// in one allocation of exactly that size so that AddressSanitizer catches a
// byte written past the free memory.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/efi.h"

class HobList {
 public:
  struct Record {
    uint16_t type;
    std::vector<uint8_t> bytes;  // the whole record; length written from it
  };

  // A GUID extension record of `length` bytes holding as much of `name`
  // as fits from offset 8, and `value` at offset 24 when it fits.
  static Record Guid(const EFI_GUID& name, uint64_t value, uint16_t length = 32);
  static Record Other(uint16_t type, uint16_t length, uint8_t fill = 0x5A);

  HobList(std::vector<Record> records, uint64_t free_bytes);

  uint8_t* data() { return memory_.get(); }
  uint64_t size() const { return size_; }
  uint64_t address() const { return reinterpret_cast<uintptr_t>(memory_.get()); }
  std::vector<uint8_t> Snapshot() const { return {memory_.get(), memory_.get() + size_}; }

  // PHIT fields.
  uint64_t end_of_list() const;
  uint64_t free_bottom() const;
  uint64_t free_top() const;
  void set_end_of_list(uint64_t v);
  void set_free_bottom(uint64_t v);
  void set_free_top(uint64_t v);

  // Offset from the list's start of the end-of-list record as built.
  uint64_t end_offset() const { return end_offset_; }

 private:
  std::unique_ptr<uint8_t[]> memory_;
  uint64_t size_;
  uint64_t end_offset_;
};

// One record of a list as its consumer reads it (the simulator's reader).
struct ParsedRecord {
  uint64_t offset;
  uint16_t type;
  uint16_t length;
  EFI_GUID name;   // GUID records only
  uint64_t value;  // GUID records of 32 bytes or more only
};

// The records from offset 56 up to the end-of-list record (inclusive), or up
// to the first record that does not lie whole inside the `size` bytes.
std::vector<ParsedRecord> ParseHobList(const uint8_t* list, uint64_t size);
