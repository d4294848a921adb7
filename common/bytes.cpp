#include "common/bytes.h"

// Both routines leave the loop to the compiler's memmove and memset: the
// host's C library, or the image's own (common/memory_intrinsics.cpp), so
// that the small image does not carry a second set of copy loops.  (A count
// of 0 never reaches them: the C routines do not accept null pointers even
// then.)

void MoveBytes(void* destination, const void* source, uint64_t count) {
  if (count != 0) __builtin_memmove(destination, source, count);
}

void* FillBytes(void* buffer, uint8_t value, uint64_t count) {
  if (count != 0) __builtin_memset(buffer, value, count);
  return buffer;
}
