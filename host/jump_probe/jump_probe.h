// A probe of a jump-context table as its consumer uses it.
//
// `JumpProbe` (UEFI x64 convention) puts known values into every general
// register, snapshots all sixteen, calls SaveContext through the table's
// first slot, and snapshots them again each time that call returns.  After
// the first and second returns it overwrites the registers and calls
// ResumeContext (the table's second slot) from a deeper frame; the third
// return ends it.  A working pair therefore gives three snapshots: RAX 0, 5
// and 5, and every other register as at the call the first time, then the
// same RSP and RBX, RBP, RDI, RSI, R10-R15 as at the call.
#pragma once

#include <cstdint>

#include "common/efi.h"

enum ProbeRegister { RAX, RBX, RCX, RDX, RSP, RBP, RDI, RSI, R8, R9, R10, R11, R12, R13, R14, R15 };

// The registers ResumeContext restores.
inline constexpr ProbeRegister kRestoredRegisters[] = {RBX, RBP, RDI, RSI, R10, R11, R12, R13, R14, R15};

struct ProbeLog {
  uint64_t returns;
  uint64_t at_call[16];  // as SaveContext was called (RAX: 0)
  uint64_t snapshot[3][16];
};

extern "C" {
// `table` is the address of a JumpContextTable: SaveContext at offset 0,
// ResumeContext at offset 8.
EFIAPI uint64_t JumpProbe(const void* table, void* context, ProbeLog* log);
// The instruction after the probe's SaveContext call: the return address
// the context must hold.
void JumpProbeReturnSite();
}
