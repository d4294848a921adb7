// The offsets and sizes by which the consumer reads the published tables.
//
// They are written here a second time, apart from the driver's headers:
// the consumer is firmware built separately from the driver, which knows
// them from the interface, and the simulator reads the image as that
// consumer does, by number.  The static_asserts tie each number to the
// driver's own, so that a change on one side alone stops the build instead
// of leaving the simulator to check the image against its own mistake.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decompress/decompress.h"
#include "entry/entry.h"
#include "services/services.h"

namespace baton::sim {

// Slot offsets of the published tables.
inline constexpr uint64_t kSlot0 = 0;
inline constexpr uint64_t kSlot1 = 8;
inline constexpr uint64_t kSlot2 = 16;
inline constexpr uint64_t kSlot3 = 24;
// The JumpContext buffer, and the value of JumpContextTable's ContextSize
// slot; its last slot holds the return address.
inline constexpr uint64_t kContextSize = 96;
inline constexpr uint64_t kReturnAddressSlot = 88;
// The scratch size GetInfo reports and Decompress needs.
inline constexpr uint32_t kScratchSize = 13376;

static_assert(offsetof(JumpContextTableLayout, ResumeContext) == kSlot1);
static_assert(offsetof(JumpContextTableLayout, ContextSize) == kSlot2);
static_assert(offsetof(ImageLoaderTableLayout, LoadImage) == kSlot1);
static_assert(offsetof(ImageLoaderTableLayout, RelocateImage) == kSlot2);
static_assert(offsetof(ImageLoaderTableLayout, UnloadImage) == kSlot3);
static_assert(offsetof(DecompressTableLayout, Decompress) == kSlot1);
static_assert(offsetof(MachineRelocateTableLayout, SecondHook) == kSlot1);
static_assert(::kJumpContextSize == kContextSize);
static_assert(offsetof(JumpContext, return_address) == kReturnAddressSlot);
static_assert(kDecompressScratchSize == kScratchSize);

}  // namespace baton::sim
