// The bare machine under the harness: I/O ports, the exit device, pages,
// memory for the driver, and the interrupt table that catches faults.
//
// Memory.  The first 64 MiB are identity-mapped in 4 KiB pages, so that
// single pages can be taken away: page 0 (a null pointer faults), and a
// guard page behind every piece `Allocate` hands out, so that a write or
// read past its end faults at once.  Pieces come from 32 MiB up; the
// kernel, QEMU's information record and the modules lie below.
//
// The 64 KiB below the harness's stack are unmapped too, so that a stack
// that runs over faults instead of writing over the page tables.
//
// Faults.  Every exception vector leads to a report over the line: the
// vector, the error code, RIP and, when RIP lies in an image the harness
// placed, the RVA in it (for a page fault, also the address and the piece
// of memory whose guard page it hit), and the call the harness was making;
// then the machine leaves with the failing status.
#pragma once

#include <stdint.h>

namespace metal {

uint8_t PortRead8(uint16_t port);
void PortWrite8(uint16_t port, uint8_t value);

// Leaves QEMU through its isa-debug-exit device (I/O port 0x501).
[[noreturn]] void LeaveMachine(bool passed);

// Sets up the task state segment, the exception stack and the interrupt
// table, and takes away page 0 and the pages below the stack.
void PrepareMachine();

inline constexpr uint64_t kPageSize = 4096;
inline constexpr uint64_t kMemoryStart = 32ull << 20;  // the first byte handed out

// `size` bytes (at least 1) that end exactly at an unmapped page, or null
// when the memory is used up.  `what` names the piece in a fault's report.
uint8_t* AllocateEndingAtGuard(uint64_t size, const char* what);
// `size` bytes that start at a multiple of `alignment` (a power of two); the
// guard page follows their last page.  Null when the memory is used up.
uint8_t* AllocateAligned(uint64_t size, uint64_t alignment, const char* what);

// Images the harness placed or loaded, for the RVA of a fault.
void KnowImage(const char* name, uint64_t base, uint64_t size);
// What the harness is calling into, named in a fault's report.
void EnterCall(const char* what);

}  // namespace metal
