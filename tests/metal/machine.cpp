/*
 * Prepares the processor to catch exceptions, hands out memory with an unmapped page behind each
 * piece, and turns a fault into a report. Allocations, KnowImage and EnterCall leave names and
 * ranges in static tables; MetalException reads these to say where the fault happened and during
 * which call, then leaves the machine. PrepareMachine has to run before a fault can be reported
 * this way.
 */
#include "tests/metal/machine.h"

#include "tests/metal/report.h"

extern "C" {
extern uint64_t metal_page_tables[];       // boot.S: the 4 KiB pages of the first 64 MiB
extern uint8_t metal_gdt[];                // boot.S: its task state descriptor at 0x18
extern uint8_t metal_stack_guard[], metal_stack_bottom[];  // boot.S: the pages below the stack
extern const uint64_t metal_exception_entries[32];  // exceptions.S
}

namespace metal {

namespace {

constexpr uint16_t kExitPort = 0x501;  // isa-debug-exit at its default place
// QEMU exits with (value << 1) | 1: 65 for a pass, 67 for a failure.
constexpr uint8_t kPassValue = 0x20;
constexpr uint8_t kFailValue = 0x21;

constexpr uint64_t kSmallPagesEnd = 64ull << 20;
constexpr uint64_t kMemoryEnd = 60ull << 20;  // the last few MiB stay unused
constexpr uint16_t kCodeSelector = 0x08;
// Also the byte offset of the descriptor in metal_gdt: entry 3 of 8 bytes each, with the low
// selector bits zero.
constexpr uint16_t kTaskSelector = 0x18;

// The 64-bit task state segment: only IST 1, the exception stack, is used.
struct __attribute__((packed)) TaskState {
  uint32_t reserved0;
  uint64_t rsp[3];
  uint64_t reserved1;
  uint64_t ist[7];
  uint64_t reserved2;
  uint16_t reserved3;
  uint16_t io_map_base;
};
// 4 + 24 + 8 + 56 + 8 + 2 + 2 bytes. Without packing, the compiler would pad after the first field
// to align `rsp`.
static_assert(sizeof(TaskState) == 104);

struct __attribute__((packed)) Gate {
  uint16_t offset_low;
  uint16_t selector;
  uint8_t ist;
  uint8_t type;  // 0x8E: present, ring 0, 64-bit interrupt gate
  uint16_t offset_middle;
  uint32_t offset_high;
  uint32_t reserved;
};
static_assert(sizeof(Gate) == 16);

struct __attribute__((packed)) TablePointer {
  uint16_t limit;
  uint64_t base;
};

// The registers as exceptions.S leaves them, then the processor's frame.
struct ExceptionFrame {
  // The order mirrors the stack from the lowest address up, so it has to change together with the
  // pushes in exceptions.S.
  uint64_t r15, r14, r13, r12, r11, r10, r9, r8, rbp, rdi, rsi, rdx, rcx, rbx, rax;
  uint64_t vector, error_code;
  uint64_t rip, cs, rflags, rsp, ss;
};

// The processor keeps using this segment and the interrupt table by address after they are loaded,
// so both need static storage.
TaskState task_state;
Gate interrupt_table[32];
alignas(16) uint8_t exception_stack[16 * 1024];

struct KnownImage {
  const char* name;
  uint64_t base;
  uint64_t size;
};
KnownImage images[8];
uint32_t image_count = 0;

// The unmapped pages: behind each piece handed out, and below the stack.
struct Guard {
  uint64_t address;
  uint64_t size;
  const char* name;  // e.g. "the unmapped page behind the 4-bit stream"
};
Guard guards[64];
uint32_t guard_count = 0;
const char* current_call = "the harness's own code";

// Only grows, as pieces are not given back, and stays a multiple of the page size.
uint64_t next_free = kMemoryStart;

void UnmapPage(uint64_t address) {
  // One entry per 4 KiB page, indexed straight through: 32 MiB is entry 8192. The address must lie
  // below 64 MiB.
  metal_page_tables[address / kPageSize] = 0;
  // A translation still cached by the processor would leave the page reachable.
  asm volatile("invlpg (%0)" : : "r"(address) : "memory");
}

void PlaceGuard(uint64_t address, uint64_t size, const char* name) {
  for (uint64_t page = 0; page < size; page += kPageSize) UnmapPage(address + page);
  // With the table full the pages are unmapped all the same; only their name is missing from a
  // report.
  if (guard_count < sizeof guards / sizeof guards[0]) guards[guard_count++] = {address, size, name};
}

// The page behind an allocation, named after it.
void PlaceGuardBehind(uint64_t address, const char* what) {
  static char names[64][80];
  // guard_count picks the name slot, and PlaceGuard then advances it, so no slot is written twice.
  if (guard_count >= sizeof names / sizeof names[0]) return UnmapPage(address);
  char* name = names[guard_count];
  const Text text = Text("the unmapped page behind ") << what;
  uint32_t k = 0;
  // Copied because `text` ends with this function while the guard table keeps the pointer. At most
  // 79 characters fit before the terminator.
  for (; k + 1 < sizeof names[0] && text.c_str()[k] != '\0'; ++k) name[k] = text.c_str()[k];
  name[k] = '\0';
  PlaceGuard(address, kPageSize, name);
}

const char* VectorName(uint64_t vector) {
  static const char* const kNames[] = {
      "divide error", "debug", "non-maskable interrupt", "breakpoint", "overflow", "bound range",
      "invalid opcode", "device not available", "double fault", "coprocessor segment overrun",
      "invalid TSS", "segment not present", "stack fault", "general protection", "page fault",
      "reserved", "x87 floating point", "alignment check", "machine check", "SIMD floating point",
      "virtualization", "control protection"};
  return vector < sizeof kNames / sizeof kNames[0] ? kNames[vector] : "reserved";
}

// The guard pages come first: the one below the stack lies inside the harness.
Text Where(uint64_t address) {
  // Page 0 is unmapped without an entry in the guard table, so it needs its own test.
  if (address < kPageSize) return Text("page 0, unmapped: a null pointer");
  for (uint32_t k = 0; k < guard_count; ++k) {
    if (address >= guards[k].address && address - guards[k].address < guards[k].size) return Text(guards[k].name);
  }
  for (uint32_t k = 0; k < image_count; ++k) {
    if (address >= images[k].base && address - images[k].base < images[k].size) {
      return Text("RVA ") << Hex{address - images[k].base} << " of " << images[k].name;
    }
  }
  return Text("outside every image");
}

}  // namespace

uint8_t PortRead8(uint16_t port) {
  uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "d"(port));
  return value;
}

void PortWrite8(uint16_t port, uint8_t value) { asm volatile("outb %0, %1" : : "a"(value), "d"(port)); }

void LeaveMachine(bool passed) {
  PortWrite8(kExitPort, passed ? kPassValue : kFailValue);
  // Without the exit device, stop here.
  for (;;) asm volatile("cli\n\thlt");
}

void PrepareMachine() {
  // The stack grows down, so the entry holds the end of the array. Gates ask for it as IST 1,
  // which is index 0 here.
  task_state.ist[0] = reinterpret_cast<uint64_t>(exception_stack + sizeof exception_stack);
  // An offset at the segment's end means there is no I/O permission bitmap.
  task_state.io_map_base = sizeof(TaskState);
  const uint64_t base = reinterpret_cast<uint64_t>(&task_state);
  // A 16-byte system descriptor: limit, base, type 0x89 (present, available
  // 64-bit task state segment).
  uint8_t* descriptor = metal_gdt + kTaskSelector;
  // The base is split: bits 0 to 23 go to bit 16, bits 24 to 31 to bit 56. A base of 0x123450 with
  // limit 0x67 gives 0x0000891234500067.
  const uint64_t low = (sizeof(TaskState) - 1) | (base & 0xFFFFFF) << 16 | uint64_t{0x89} << 40 |
                       (base >> 24 & 0xFF) << 56;
  const uint64_t high = base >> 32;
  __builtin_memcpy(descriptor, &low, 8);
  __builtin_memcpy(descriptor + 8, &high, 8);
  // The descriptor must be complete by now, since the processor reads it here.
  asm volatile("ltr %0" : : "r"(kTaskSelector));

  for (int vector = 0; vector < 32; ++vector) {
    const uint64_t entry = metal_exception_entries[vector];
    // The handler address is stored in pieces of 16, 16 and 32 bits. IST 1 switches to the
    // exception stack even when the harness's own stack has run into its guard pages, where the
    // processor could not push a frame.
    interrupt_table[vector] = {static_cast<uint16_t>(entry), kCodeSelector, 1, 0x8E,
                               static_cast<uint16_t>(entry >> 16), static_cast<uint32_t>(entry >> 32), 0};
  }
  // The limit is the offset of the last byte: 32 gates of 16 bytes give 511.
  const TablePointer pointer = {sizeof interrupt_table - 1, reinterpret_cast<uint64_t>(interrupt_table)};
  asm volatile("lidt %0" : : "m"(pointer));
  UnmapPage(0);
  PlaceGuard(reinterpret_cast<uint64_t>(metal_stack_guard), static_cast<uint64_t>(metal_stack_bottom - metal_stack_guard),
             "the unmapped pages below the stack");
}

uint8_t* AllocateAligned(uint64_t size, uint64_t alignment, const char* what) {
  if (size == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
  const uint64_t start = (next_free + alignment - 1) & ~(alignment - 1);
  // Leaves room for the guard page below kMemoryEnd. Comparing `size` with what remains, instead
  // of adding it to `start`, keeps a huge size from overflowing.
  if (start >= kMemoryEnd || size > kMemoryEnd - start - kPageSize) return nullptr;
  // A piece of 0x1234 bytes at 0x2000000 gets its guard at 0x2002000, and the next search starts
  // at 0x2003000. Bytes between the piece's end and the guard stay mapped.
  const uint64_t guard = (start + size + kPageSize - 1) & ~(kPageSize - 1);
  PlaceGuardBehind(guard, what);
  next_free = guard + kPageSize;
  return reinterpret_cast<uint8_t*>(start);
}

uint8_t* AllocateEndingAtGuard(uint64_t size, const char* what) {
  if (size == 0 || size > kMemoryEnd - next_free - kPageSize) return nullptr;
  const uint64_t guard = (next_free + size + kPageSize - 1) & ~(kPageSize - 1);
  PlaceGuardBehind(guard, what);
  next_free = guard + kPageSize;
  // 100 bytes with the guard at 0x2001000 start at 0x2000F9C. The start is therefore only as
  // aligned as `size` is, and a read just before the piece need not fault.
  return reinterpret_cast<uint8_t*>(guard - size);
}

void KnowImage(const char* name, uint64_t base, uint64_t size) {
  // Keeps the pointer to the name, which must outlive the harness's run. Images beyond the eighth
  // are left out of reports.
  if (image_count < sizeof images / sizeof images[0]) images[image_count++] = {name, base, size};
}

// Stays in force until the next call, so a later fault in the harness's own code is still reported
// under this name.
void EnterCall(const char* what) { current_call = what; }

// UnmapPage indexes the 4 KiB entries directly, and these end at kSmallPagesEnd.
static_assert(kMemoryEnd <= kSmallPagesEnd, "guard pages need 4 KiB pages");

}  // namespace metal

// Called by exceptions.S on the exception stack.
extern "C" [[noreturn]] void MetalException(const metal::ExceptionFrame* frame) {
  using namespace metal;
  LineIsReady();
  Say("");
  Say(Text("FAULT  vector ") << frame->vector << " (" << VectorName(frame->vector) << "), error code "
                             << Hex{frame->error_code} << ", during " << current_call);
  Say(Text("       RIP ") << Hex{frame->rip} << ": " << Where(frame->rip));
  // Only a page fault (vector 14) sets CR2; for other vectors it would show a stale address.
  if (frame->vector == 14) {
    uint64_t address;
    asm volatile("mov %%cr2, %0" : "=r"(address));
    Say(Text("       page fault address (CR2) ") << Hex{address} << ": " << Where(address));
  }
  Say(Text("       RSP ") << Hex{frame->rsp} << ", RAX " << Hex{frame->rax} << ", RCX " << Hex{frame->rcx}
                           << ", RDX " << Hex{frame->rdx});
  Say("");
  Say(Text("Verdict: FAIL: an exception in ") << current_call);
  // Does not return, so the interrupted code is never resumed and the saved registers serve the
  // report alone.
  LeaveMachine(false);
}
