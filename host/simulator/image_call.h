// Calls into image code that check the calling convention on the way back.
//
// `CallImage` calls `function` in the UEFI x64 convention with eight
// arguments (the first four in RCX, RDX, R8, R9, the rest on the stack
// above the 32-byte shadow space; a function that takes fewer ignores the
// others), on a stack of the caller's own: `stack`, 16-byte aligned, is RSP
// at the call, and the 64 bytes from there are the shadow space and the
// four stack arguments.  Before the call it loads RBX, RBP, RDI, RSI and
// R12 to R15 from `preserved[0..7]`, the registers the convention says a
// function keeps; after it, it stores what those registers hold back into
// `preserved[0..7]`, and into `preserved[8]` how far RSP moved (0 for a
// function that keeps the convention).  The host's own registers and stack
// pointer are restored whatever the function did, and its stack is not the
// one the function runs on, so a function that breaks the convention or
// writes into its caller's frames is reported instead of derailing the
// host.  Not reentrant: it keeps the host's stack pointer in a static slot.
#pragma once

#include <cstdint>

inline constexpr int kPreservedRegisterCount = 8;

extern "C" uint64_t CallImage(uint64_t function, const uint64_t arguments[8],
                              uint64_t preserved[kPreservedRegisterCount + 1], uint64_t stack);
