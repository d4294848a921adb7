// The image build only: the image imports nothing, yet the compiler turns
// struct copies and byte loops (and MoveBytes and FillBytes) into calls of
// these routines, so the image carries them itself.  Each is one string
// instruction: a few bytes of code, and as fast as a loop on current
// processors for the sizes the driver copies.
#include <stddef.h>
#include <stdint.h>

extern "C" {

void* memcpy(void* destination, const void* source, size_t count) {
  void* to = destination;
  asm volatile("rep movsb" : "+D"(to), "+S"(source), "+c"(count) : : "memory");
  return destination;
}

// Overlapping ranges with the destination above the source are copied from
// the last byte down (direction flag set, then cleared again as the calling
// convention requires).
void* memmove(void* destination, const void* source, size_t count) {
  auto* to = static_cast<uint8_t*>(destination);
  const auto* from = static_cast<const uint8_t*>(source);
  if (to > from && static_cast<size_t>(to - from) < count) {
    to += count - 1;
    from += count - 1;
    asm volatile("std\n\trep movsb\n\tcld" : "+D"(to), "+S"(from), "+c"(count) : : "memory");
  } else {
    asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(count) : : "memory");
  }
  return destination;
}

void* memset(void* buffer, int value, size_t count) {
  void* to = buffer;
  asm volatile("rep stosb" : "+D"(to), "+c"(count) : "a"(value) : "memory");
  return buffer;
}

}  // extern "C"
