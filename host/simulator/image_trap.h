// Running loaded image code on the host, and getting out when it misbehaves.
//
// The image is real x86-64 code: its port writes are real `out`
// instructions, which a user-mode process may not execute (the processor
// raises a general-protection fault, delivered as SIGSEGV).  While a call
// into the image runs under `ImageTrap::Run`, a signal handler on its own
// stack looks at every fault:
//  - `out dx, al` (0xEE) and `out imm8, al` (0xE6 ib) inside the image are
//    emulated: port and value are recorded and the instruction is stepped
//    over, so the image carries on as on a machine with a UART;
//  - any other fault inside the image (a port read, a wider port write, a
//    bad memory access, a trap instruction), a jump out of the image into
//    memory that is not code, and a call that has not returned within the
//    time limit end the call: `Run` returns a `Fault` naming what happened
//    and the RVA of the faulting instruction.  The image's state is then
//    undefined; the caller ends the run.
// Faults in host code are none of the trap's business: they go on to
// whichever handler was installed before (AddressSanitizer's, or the
// default action).
//
// One trap exists at a time; it owns SIGSEGV, SIGILL, SIGBUS, SIGFPE,
// SIGTRAP and SIGALRM and the alternate signal stack while it lives, and
// puts back what was there before when it is destroyed.
#pragma once

#include <setjmp.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace baton::sim {

// A span of memory with a name, used to tell a person what an address is.
struct Region {
  std::string name;
  uint64_t start;
  uint64_t size;
  bool Contains(uint64_t address) const { return address >= start && address - start < size; }
};

struct PortWrite {
  uint16_t port;
  uint8_t value;
  uint64_t rva;  // of the `out` instruction, in the code region that ran it
};

struct Fault {
  std::string call;     // what was running, e.g. "DriverEntry"
  std::string what;     // one line, e.g. "a port read (in al, dx) from port 0x3FD"
  std::string where;    // e.g. "RVA 0x1234 of baton.efi"
  std::string Message() const { return call + " did not complete: " + what + " at " + where; }
};

class ImageTrap {
 public:
  // `seconds` bounds each call; a call still running then is abandoned.
  explicit ImageTrap(unsigned seconds = 10);
  ~ImageTrap();
  ImageTrap(const ImageTrap&) = delete;
  ImageTrap& operator=(const ImageTrap&) = delete;

  // Code regions: faults there are the image's.  RVAs count from `start`.
  void AddCode(Region region) { code_.push_back(std::move(region)); }
  // Data regions: only used to describe faulting addresses.
  void AddData(Region region) { data_.push_back(std::move(region)); }

  // Called (from the signal handler) after each emulated port write, with
  // the write's index.  It must only read memory and write preallocated
  // memory.
  using PortObserver = void (*)(void* context, size_t index);
  void ObservePortWrites(PortObserver observer, void* context) {
    observer_ = observer;
    observer_context_ = context;
  }

  // Runs `call`, which calls into the image.  Nothing when it returned;
  // otherwise why it did not.
  template <typename Call>
  std::optional<Fault> Run(const std::string& what, Call&& call) {
    Arm(what);
    if (sigsetjmp(escape_, 1) == 0) {
      call();
      Disarm();
      return std::nullopt;
    }
    Disarm();
    return TakeFault();
  }

  // Port writes emulated so far, in order (at most kPortWriteCapacity are
  // kept; `port_write_count` counts all of them).
  std::vector<PortWrite> port_writes() const;
  size_t port_write_count() const { return port_write_count_; }
  static constexpr size_t kPortWriteCapacity = 64;

  // The signal handler's way in; not for other callers.
  bool HandleSignal(int signal, void* info, void* context);

 private:
  struct RawFault {
    int signal = 0;
    int code = 0;
    uint64_t rip = 0;
    uint64_t address = 0;
    uint64_t error = 0;
    uint64_t rdx = 0;
    uint8_t bytes[16] = {};
    size_t byte_count = 0;
    bool timed_out = false;
  };

  void Arm(const std::string& what);
  void Disarm();
  Fault TakeFault() const;
  const Region* CodeAt(uint64_t address) const;
  std::string DescribeAddress(uint64_t address) const;
  std::string DescribeInstruction() const;
  [[noreturn]] void Escape();

  unsigned seconds_;
  std::vector<Region> code_;
  std::vector<Region> data_;
  std::string running_;
  volatile bool armed_ = false;
  sigjmp_buf escape_;
  RawFault fault_;
  PortWrite writes_[kPortWriteCapacity] = {};
  size_t port_write_count_ = 0;
  PortObserver observer_ = nullptr;
  void* observer_context_ = nullptr;
  void* alternate_stack_ = nullptr;
};

}  // namespace baton::sim
