// The firmware interface types every component shares.
//
// Environment rules for all driver code (written once, here):
//  - Two builds compile the same sources: the PE32+ image (clang,
//    x86_64-unknown-windows, freestanding) and a native host library.  On the
//    Windows target `long` is 32 bits, so driver code uses only the
//    fixed-width types of <stdint.h> and <stddef.h>.
//  - No C++ library, no exceptions, no RTTI, no heap, no static constructors:
//    static data is constant-initialised (`constinit`) and the only mutable
//    global is the hand-off list address.
//  - The image carries its own memcpy/memset/memmove (common/memory_intrinsics.cpp)
//    because the compiler may emit calls to them; nothing else is imported.
//  - Every function that crosses the driver's boundary (the entry point, every
//    slot of a published table, the loader's read callback) uses the UEFI x64
//    calling convention in both builds, spelled EFIAPI.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define EFIAPI __attribute__((ms_abi))

using EFI_STATUS = uint64_t;

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = 0x8000000000000001ULL;
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = 0x8000000000000002ULL;
inline constexpr EFI_STATUS EFI_UNSUPPORTED = 0x8000000000000003ULL;
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = 0x8000000000000005ULL;
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = 0x8000000000000009ULL;

// A status with the top bit set is a failure; any other value is a success.
constexpr bool EfiError(EFI_STATUS status) { return (status >> 63) != 0; }

// A GUID as it is stored: a little-endian u32, two little-endian u16 and
// eight single bytes.  It is only ever compared and copied as 16 raw bytes,
// so it is kept as those bytes.
struct EFI_GUID {
  uint8_t bytes[16];
};
static_assert(sizeof(EFI_GUID) == 16);

// Debug-only check of an internal invariant.  Bad input never reaches this:
// it is refused with a status the caller sees.
#if defined(BATON_DEBUG_ASSERTS)
#define BATON_ASSERT(condition) \
  do {                          \
    if (!(condition)) __builtin_trap(); \
  } while (0)
#else
#define BATON_ASSERT(condition) ((void)0)
#endif
