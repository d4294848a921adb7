#include "common/bytes.h"

void MoveBytes(void* destination, const void* source, uint64_t count) {
  auto* to = static_cast<uint8_t*>(destination);
  const auto* from = static_cast<const uint8_t*>(source);
  const auto to_address = reinterpret_cast<uintptr_t>(to);
  const auto from_address = reinterpret_cast<uintptr_t>(from);
  // Destination inside the source: a forward copy would overwrite source
  // bytes before they are read, so copy from the last byte down.
  if (to_address > from_address && to_address - from_address < count) {
    while (count != 0) {
      --count;
      to[count] = from[count];
    }
    return;
  }
  for (uint64_t i = 0; i < count; ++i) to[i] = from[i];
}

void* FillBytes(void* buffer, uint8_t value, uint64_t count) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (uint64_t i = 0; i < count; ++i) bytes[i] = value;
  return buffer;
}
