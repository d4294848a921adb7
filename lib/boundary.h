// The C boundary of libbaton: what every entry point shares.
#pragma once

#include <new>

#include "baton/baton.h"

namespace baton::library {

// Runs `body` and answers its status; a C++ exception it throws never
// crosses into the C caller but becomes a status.
template <typename Body>
baton_status Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return BATON_ERR_OUT_OF_MEMORY;
  } catch (...) {
    return BATON_ERR_INTERNAL;
  }
}

// A buffer argument is usable when it names memory or has no length.
inline bool Usable(const void* buffer, size_t len) { return buffer != nullptr || len == 0; }

// Stores through an optional output pointer.
template <typename T, typename V>
void Store(T* out, V value) {
  if (out != nullptr) *out = static_cast<T>(value);
}

}  // namespace baton::library
