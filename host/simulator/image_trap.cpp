/*
 * Catches the signals raised while image code runs and turns them into a description of what the
 * image did. Arm starts the time limit, and HandleSignal then either records a byte-wide port
 * write and resumes after it, or keeps the raw fault and jumps to `escape_`. That jump target must
 * be set before armed code runs. TakeFault builds the text afterwards, outside the signal handler,
 * from the raw values kept there.
 */
#include "host/simulator/image_trap.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <ucontext.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "host/simulator/names.h"

namespace baton::sim {

namespace {

// The position of a signal here is also its slot in `g_previous`, so both are walked with the same
// index.
constexpr int kSignals[] = {SIGSEGV, SIGILL, SIGBUS, SIGFPE, SIGTRAP, SIGALRM};
// The handler needs a stack of its own because the image may have run off its stack or wrecked
// RSP, and a signal could not be delivered there.
constexpr size_t kAlternateStackSize = 256 * 1024;
// A host callback that is running when the time runs out is let finish;
// the trap looks again this much later.
constexpr long kRetryMicroseconds = 10000;

// A signal handler gets no argument of its own, so the trap is reached through this pointer. That
// is why only one can exist.
ImageTrap* g_trap = nullptr;
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];
stack_t g_previous_stack;

size_t SignalSlot(int signal) {
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    if (kSignals[i] == signal) return i;
  }
  return 0;
}

void OnSignal(int signal, siginfo_t* info, void* context) {
  if (g_trap != nullptr && g_trap->HandleSignal(signal, info, context)) return;
  // Not the image's fault: hand it to whoever handled it before.
  const struct sigaction& previous = g_previous[SignalSlot(signal)];
  // SA_SIGINFO tells which of the two handler members is in use; they may share storage, so the
  // flag is tested before either is called.
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return;
  }
  // The default action: put it back and let the instruction fault again.
  sigaction(signal, &previous, nullptr);
  // An alarm has no instruction that would fault again, so it is raised anew. It is blocked while
  // this handler runs and takes effect on return.
  if (signal == SIGALRM) raise(signal);
}

// The timer fires once, as the interval stays zero. Zero for both arguments stops it.
void SetTimer(long seconds, long microseconds) {
  itimerval timer{};
  timer.it_value.tv_sec = seconds;
  timer.it_value.tv_usec = microseconds;
  setitimer(ITIMER_REAL, &timer, nullptr);
}


// Page-fault error code bits (the processor's, passed on by Linux).
constexpr uint64_t kErrorWrite = 1u << 1;
constexpr uint64_t kErrorFetch = 1u << 4;

}  // namespace

ImageTrap::ImageTrap(unsigned seconds) : seconds_(seconds) {
  if (g_trap != nullptr) throw std::logic_error("only one ImageTrap may exist at a time");
  alternate_stack_ = mmap(nullptr, kAlternateStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (alternate_stack_ == MAP_FAILED) throw std::runtime_error("cannot map a signal stack");
  stack_t stack{};
  stack.ss_sp = alternate_stack_;
  stack.ss_size = kAlternateStackSize;
  // Set before the handlers are installed, since they ask for it with SA_ONSTACK. The alternate
  // stack belongs to the calling thread, so image code has to run on the thread that built the
  // trap.
  sigaltstack(&stack, &g_previous_stack);
  struct sigaction action {};
  action.sa_sigaction = OnSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    sigaction(kSignals[i], &action, &g_previous[i]);
  }
  // Set last: until then OnSignal passes signals on to the earlier handlers.
  g_trap = this;
}

// The order matters: the earlier handlers come back before the alternate stack is given up, and it
// is unmapped only once the kernel no longer uses it.
ImageTrap::~ImageTrap() {
  g_trap = nullptr;
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    sigaction(kSignals[i], &g_previous[i], nullptr);
  }
  sigaltstack(&g_previous_stack, nullptr);
  munmap(alternate_stack_, kAlternateStackSize);
}

// The timer starts after `armed_` is set, because an alarm on an unarmed trap goes to the previous
// handler, whose default action ends the process. Recorded port writes are not cleared, so they
// add up over several calls.
void ImageTrap::Arm(const std::string& what) {
  running_ = what;
  fault_ = RawFault{};
  armed_ = true;
  SetTimer(seconds_, 0);
}

// Stops the timer first, for the same reason as in Arm. Escape leaves the trap armed, so this is
// needed after a fault as well as after a normal return.
void ImageTrap::Disarm() {
  SetTimer(0, 0);
  armed_ = false;
}

std::vector<PortWrite> ImageTrap::port_writes() const {
  // The count keeps rising when the buffer is full, so it has to be capped before it is used as a
  // length.
  const size_t kept = port_write_count_ < kPortWriteCapacity ? port_write_count_ : kPortWriteCapacity;
  return {writes_, writes_ + kept};
}

const Region* ImageTrap::CodeAt(uint64_t address) const {
  for (const Region& region : code_) {
    if (region.Contains(address)) return &region;
  }
  return nullptr;
}

// Never returns, and drops the image's frames along with the handler's. The signal is blocked
// while its handler runs, so `escape_` must have been set with the signal mask saved, or a second
// fault of that kind could not be caught.
void ImageTrap::Escape() { siglongjmp(escape_, 1); }

// True means execution resumes at the RIP in the context, false that the signal is not the
// image's. For a fault that ends the call it does not return at all.
bool ImageTrap::HandleSignal(int signal, void* raw_info, void* raw_context) {
  if (!armed_) return false;
  auto* info = static_cast<siginfo_t*>(raw_info);
  auto* context = static_cast<ucontext_t*>(raw_context);
  greg_t* registers = context->uc_mcontext.gregs;
  const auto rip = static_cast<uint64_t>(registers[REG_RIP]);
  const Region* code = CodeAt(rip);

  if (signal == SIGALRM) {
    // Jumping out of host code could leave its data or locks half changed, so the alarm is only
    // postponed until RIP is back in the image.
    if (code == nullptr) {
      SetTimer(0, kRetryMicroseconds);
      return true;
    }
    fault_.timed_out = true;
  }

  fault_.signal = signal;
  fault_.code = info->si_code;
  fault_.rip = rip;
  fault_.address = reinterpret_cast<uint64_t>(info->si_addr);
  fault_.error = static_cast<uint64_t>(registers[REG_ERR]);
  fault_.rdx = static_cast<uint64_t>(registers[REG_RDX]);
  if (code != nullptr) {
    const uint64_t available = code->start + code->size - rip;
    // Copies no further than the end of the region: with 3 bytes left after RIP, at most 3 are
    // taken. DescribeInstruction relies on `byte_count` for the same limit.
    fault_.byte_count = available < sizeof fault_.bytes ? available : sizeof fault_.bytes;
    std::memcpy(fault_.bytes, reinterpret_cast<const void*>(rip), fault_.byte_count);
  }

  if (code == nullptr) {
    // A fault outside every code region is the image's only when it is the
    // fetch of an instruction it jumped to.
    const bool fetch = signal == SIGSEGV && fault_.address == rip;
    if (!fetch) return false;
    Escape();
  }

  // `out dx, al` and `out imm8, al`: record and step over.
  if (signal == SIGSEGV && fault_.byte_count >= 1 && !fault_.timed_out) {
    uint16_t port = 0;
    uint64_t length = 0;
    if (fault_.bytes[0] == 0xEE) {
      port = static_cast<uint16_t>(fault_.rdx);
      length = 1;
    } else if (fault_.bytes[0] == 0xE6 && fault_.byte_count >= 2) {
      port = fault_.bytes[1];
      length = 2;
    }
    if (length != 0) {
      if (port_write_count_ < kPortWriteCapacity) {
        // For the bytes E6 42 at offset 0x10 of the region, with RAX 0x1234, this stores port
        // 0x42, value 0x34 and offset 0x10, and RIP then moves on by 2.
        writes_[port_write_count_] = {port, static_cast<uint8_t>(registers[REG_RAX]), rip - code->start};
      }
      const size_t index = port_write_count_++;
      registers[REG_RIP] = static_cast<greg_t>(rip + length);
      // The observer runs inside the signal handler. Its index can be at or past
      // `kPortWriteCapacity`, in which case no entry was stored for it.
      if (observer_ != nullptr) observer_(observer_context_, index);
      return true;
    }
  }
  Escape();
}

std::string ImageTrap::DescribeAddress(uint64_t address) const {
  for (const Region& region : code_) {
    if (region.Contains(address)) return Hex(address) + " (RVA " + Hex(address - region.start) + " of " + region.name + ")";
  }
  for (const Region& region : data_) {
    if (region.Contains(address)) {
      return Hex(address) + " (" + region.name + ", offset " + Hex(address - region.start) + ")";
    }
  }
  return Hex(address) + " (not memory of the image or of the simulator's regions)";
}

// What the instruction at the faulting address is, for the privileged and
// port instructions a driver might execute.
std::string ImageTrap::DescribeInstruction() const {
  // An empty answer means the instruction is not one of those named below, and TakeFault falls
  // back to a general wording.
  if (fault_.byte_count == 0) return "";
  size_t at = 0;
  // The 0x66 prefix narrows the operand to 16 bits: 66 ED is `in ax, dx`, while ED alone is `in
  // eax, dx`.
  const bool operand16 = fault_.bytes[0] == 0x66 && fault_.byte_count > 1;
  if (operand16) at = 1;
  const uint8_t op = fault_.bytes[at];
  const bool has_imm = at + 1 < fault_.byte_count;
  const std::string imm_port = has_imm ? Hex(fault_.bytes[at + 1]) : "?";
  const std::string dx_port = Hex(fault_.rdx & 0xFFFF);
  const char* wide = operand16 ? "ax" : "eax";
  // The unprefixed byte-wide writes EE and E6 have no case, as HandleSignal steps over them.
  switch (op) {
    case 0xEC: return "a port read (in al, dx) from port " + dx_port;
    case 0xED: return std::string("a port read (in ") + wide + ", dx) from port " + dx_port;
    case 0xE4: return "a port read (in al, imm8) from port " + imm_port;
    case 0xE5: return std::string("a port read (in ") + wide + ", imm8) from port " + imm_port;
    case 0xEF: return std::string("a port write wider than a byte (out dx, ") + wide + ") to port " + dx_port;
    case 0xE7: return std::string("a port write wider than a byte (out imm8, ") + wide + ") to port " + imm_port;
    case 0x6C: case 0x6D: return "a string port read (ins) from port " + dx_port;
    case 0x6E: case 0x6F: return "a string port write (outs) to port " + dx_port;
    case 0xF4: return "a privileged instruction (hlt)";
    case 0xFA: return "a privileged instruction (cli)";
    case 0xFB: return "a privileged instruction (sti)";
    case 0xCC: return "a breakpoint (int3)";
    case 0x0F:
      if (at + 1 < fault_.byte_count && fault_.bytes[at + 1] == 0x0B) {
        return "an invalid-opcode trap (ud2: a failed assertion or unreachable code)";
      }
      break;
    default: break;
  }
  return "";
}

Fault ImageTrap::TakeFault() const {
  Fault fault;
  fault.call = running_;
  const Region* code = CodeAt(fault_.rip);
  fault.where = code != nullptr ? "RVA " + Hex(fault_.rip - code->start) + " of " + code->name
                                : "address " + Hex(fault_.rip);
  // Tested first, because an alarm carries no fault address or access kind to describe.
  if (fault_.timed_out) {
    fault.what = "still running after " + std::to_string(seconds_) + " s (abandoned)";
    return fault;
  }
  if (code == nullptr) {
    fault.what = "a jump out of the image to " + DescribeAddress(fault_.rip);
    return fault;
  }
  std::string instruction = DescribeInstruction();
  switch (fault_.signal) {
    case SIGSEGV:
      // These two codes mark page faults, where the address and error bits are meaningful. Other
      // SIGSEGVs are told apart by the instruction bytes instead.
      if (fault_.code == SEGV_MAPERR || fault_.code == SEGV_ACCERR) {
        const char* access = (fault_.error & kErrorFetch) != 0   ? "an instruction fetch from "
                             : (fault_.error & kErrorWrite) != 0 ? "a write to "
                                                                 : "a read from ";
        fault.what = access + DescribeAddress(fault_.address);
        if (fault_.code == SEGV_ACCERR) fault.what += ", which is protected against it";
      } else if (!instruction.empty()) {
        fault.what = instruction;
      } else {
        fault.what = "a general-protection fault (a privileged instruction or a non-canonical address)";
      }
      break;
    case SIGILL:
      fault.what = instruction.empty() ? "an invalid instruction" : instruction;
      break;
    case SIGTRAP:
      fault.what = instruction.empty() ? "a debug trap" : instruction;
      break;
    case SIGFPE:
      fault.what = "an arithmetic fault (division by zero or overflow)";
      break;
    case SIGBUS:
      fault.what = "a bus error at " + DescribeAddress(fault_.address);
      break;
    default:
      fault.what = "signal " + std::to_string(fault_.signal);
  }
  return fault;
}

}  // namespace baton::sim
