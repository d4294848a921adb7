// Byte routines and little-endian field access shared by all components.
//
// Field readers copy bytes into a value, so they work at any alignment and
// never form a misaligned pointer.  `ByteRange` is the one checked view
// of memory whose offsets come from outside: its accessors answer the bytes
// or nothing, and compare in subtract-then-compare form, so no bound is ever
// computed with a sum that could wrap.
#pragma once

#include "common/efi.h"

// Copies `count` bytes as if through a separate buffer: downwards when the
// destination starts inside the source, upwards otherwise.
void MoveBytes(void* destination, const void* source, uint64_t count);

// Stores `value` into `count` bytes, first to last; returns `buffer`.
void* FillBytes(void* buffer, uint8_t value, uint64_t count);

inline void ZeroBytes(void* buffer, uint64_t count) { FillBytes(buffer, 0, count); }

// Both builds run on x86-64, so a little-endian field is the host's own byte
// order; the copy through __builtin_memcpy works at any alignment and
// compiles to one move, even in the size-optimised image.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "field readers assume a little-endian host");

template <typename T>
inline T ReadLe(const uint8_t* p) {
  T v;
  __builtin_memcpy(&v, p, sizeof(v));
  return v;
}
template <typename T>
inline void WriteLe(uint8_t* p, T v) {
  __builtin_memcpy(p, &v, sizeof(v));
}

inline uint16_t ReadLe16(const uint8_t* p) { return ReadLe<uint16_t>(p); }
inline uint32_t ReadLe32(const uint8_t* p) { return ReadLe<uint32_t>(p); }
inline uint64_t ReadLe64(const uint8_t* p) { return ReadLe<uint64_t>(p); }
inline void WriteLe16(uint8_t* p, uint16_t v) { WriteLe(p, v); }
inline void WriteLe32(uint8_t* p, uint32_t v) { WriteLe(p, v); }
inline void WriteLe64(uint8_t* p, uint64_t v) { WriteLe(p, v); }

// Little-endian fields for laying out records that live in outside memory.
// Each is a byte array (alignment 1), so a record of them may sit at any
// address, and its offsets can be checked with offsetof at compile time.
struct Le16 {
  uint8_t bytes[2];
  uint16_t get() const { return ReadLe16(bytes); }
  void set(uint16_t v) { WriteLe16(bytes, v); }
};
struct Le32 {
  uint8_t bytes[4];
  uint32_t get() const { return ReadLe32(bytes); }
  void set(uint32_t v) { WriteLe32(bytes, v); }
};
struct Le64 {
  uint8_t bytes[8];
  uint64_t get() const { return ReadLe64(bytes); }
  void set(uint64_t v) { WriteLe64(bytes, v); }
};
static_assert(sizeof(Le16) == 2 && alignof(Le16) == 1);
static_assert(sizeof(Le32) == 4 && alignof(Le32) == 1);
static_assert(sizeof(Le64) == 8 && alignof(Le64) == 1);

// A run of `size` bytes at `base` (an address, so that ranges handed in as
// numbers need no pointer arithmetic before they are checked).  `Sub`,
// `From` and `Get` are the way to bytes whose offsets come from outside:
// each answers the bytes asked for when all of them lie inside the range,
// and nothing (an empty range, a null record) otherwise.
struct ByteRange {
  uint64_t base;
  uint64_t size;

  // True when [offset, offset + length) lies inside the range.  The bound is
  // taken by subtraction, so no sum that could wrap is ever formed.
  constexpr bool Fits(uint64_t offset, uint64_t length) const {
    return offset <= size && size - offset >= length;
  }

  // The `length` bytes at `offset`, or an empty range when they do not all
  // lie inside (or none are asked for: where a place of no bytes matters,
  // `Fits` or `From` says whether it lies inside).
  constexpr ByteRange Sub(uint64_t offset, uint64_t length) const {
    return length != 0 && Fits(offset, length) ? ByteRange{base + offset, length} : ByteRange{0, 0};
  }

  // The bytes from `offset` to the end, or an empty range when `offset` lies
  // at or beyond the end.
  constexpr ByteRange From(uint64_t offset) const {
    return offset < size ? ByteRange{base + offset, size - offset} : ByteRange{0, 0};
  }

  constexpr bool empty() const { return size == 0; }

  // The first byte; null for an empty range.
  uint8_t* data() const {
    return empty() ? nullptr : reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(base));
  }

  // The `Record` at `offset`, or null when its bytes do not all lie inside.
  template <typename Record>
  Record* Get(uint64_t offset) const {
    return reinterpret_cast<Record*>(Sub(offset, sizeof(Record)).data());
  }
};
