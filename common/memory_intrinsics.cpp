// The image build only: the compiler may turn copies and clears of structs
// and byte loops into calls of these routines, and the image imports nothing, so it carries
// them itself.  They must stay self-contained: the optimiser may turn the
// loops of MoveBytes and FillBytes into calls of these, but never turns the
// loop of a function named memcpy or memset into a call of itself.
#include <stddef.h>
#include <stdint.h>

extern "C" {

void* memcpy(void* destination, const void* source, size_t count) {
  auto* to = static_cast<uint8_t*>(destination);
  const auto* from = static_cast<const uint8_t*>(source);
  for (size_t i = 0; i < count; ++i) to[i] = from[i];
  return destination;
}

void* memset(void* buffer, int value, size_t count) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(value);
  return buffer;
}

}  // extern "C"
