/*
 * Tallies port writes, discarding port and value.
 */
#include "fuzz/port_counter.h"

#include "common/efi.h"

namespace {
// Never reset, so the total spans the whole process.
uint64_t port_writes = 0;
}

uint64_t PortWriteCount() { return port_writes; }

extern "C" EFIAPI void PortWrite8(uint16_t, uint8_t) { ++port_writes; }
