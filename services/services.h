// The small machine-level services and the serial line.
//
// Jump context.  `SaveContext` records RBX, RSP, RBP, RDI, RSI, R10-R15 and
// its return address in a caller's 96-byte `JumpContext` and returns 0;
// `ResumeContext` reloads them and continues after that `SaveContext` call,
// which then returns 5.  Both take the table they were called through in RCX
// (unread) and the context in RDX; the context carries no header or check
// value and is taken on trust.  A context is valid while the function that
// saved it has not returned, and only on the stack it was saved on.
//
// The do-nothing service reads no argument, touches no memory and answers
// EFI_SUCCESS; it is published as FlushCache, UnloadImage and ReportStatus.
//
// Serial line.  `InitSerialLine` makes exactly four byte writes to the UART
// (line control with the divisor latch open, divisor high, divisor low, line
// control) and reads nothing.  `PortWrite8` is the only access to hardware:
// a byte-wide `out`, with the port in CX and the value in DL.
#pragma once

#include "common/efi.h"

struct JumpContextTableLayout;

// Twelve little-endian 8-byte slots; see services/processor_x64.S.
struct JumpContext {
  uint64_t rbx, rsp, rbp, rdi, rsi, r10, r11, r12, r13, r14, r15;
  uint64_t return_address;
};
static_assert(sizeof(JumpContext) == 96);
static_assert(offsetof(JumpContext, rsp) == 8);
static_assert(offsetof(JumpContext, rsi) == 32);
static_assert(offsetof(JumpContext, r10) == 40);
static_assert(offsetof(JumpContext, r15) == 80);
static_assert(offsetof(JumpContext, return_address) == 88);
inline constexpr uint64_t kJumpContextSize = sizeof(JumpContext);

extern "C" {
EFIAPI __attribute__((returns_twice)) uint64_t SaveContext(const JumpContextTableLayout* table,
                                                          JumpContext* context);
[[noreturn]] EFIAPI void ResumeContext(const JumpContextTableLayout* table,
                                       const JumpContext* context);
EFIAPI void PortWrite8(uint16_t port, uint8_t value);
}

using TrivialService = EFI_STATUS(EFIAPI*)();
EFI_STATUS EFIAPI AnswerSuccess();

// One routine under three published names.
inline constexpr TrivialService FlushCache = &AnswerSuccess;
inline constexpr TrivialService UnloadImage = &AnswerSuccess;
inline constexpr TrivialService ReportStatus = &AnswerSuccess;

struct SerialSettings {
  uint32_t base;  // the port of the first register
  uint64_t baud;
  uint8_t data_bits;
  uint8_t stop_bits;
  uint8_t parity;
  uint8_t break_bit;
};

using PortWriter = EFIAPI void (*)(uint16_t port, uint8_t value);

// The four writes for `settings` through `write`.  Each setting must lie in
// its range (base 0 to 0xFFFC, baud 2 to 115200, data bits 5 to 8, stop bits
// and break 0 or 1, parity 0 to 7): outside it, a value would spill into
// the neighbouring bits of the line-control byte or the divisor.  The
// build's settings are refused when it is configured and compiled.
void ProgramSerialLine(const SerialSettings& settings, PortWriter write);

// ProgramSerialLine with the build's settings and PortWrite8.
void InitSerialLine();

// The entry's step before its seventh record: programs the line, then
// stores the status reporter's address in `out`.  Inline, so that the
// entry's code is the same as if it made both steps itself.
inline void PublishStatusReporter(TrivialService* out) {
  InitSerialLine();
  *out = ReportStatus;
}
