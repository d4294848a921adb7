// Calls into image code the way its consumer makes them, and what counts as
// a call that went wrong.
//
// `Call` calls an image function in the UEFI x64 convention through
// `CallImage`, with marker values in the registers the convention keeps
// (RBX, RBP, RDI, RSI, R12 to R15), and notes every one of them, and RSP,
// that came back changed.  `Run` runs a body that makes such calls under
// the trap: it answers nothing when the body returned and every call in it
// kept the convention, otherwise a `Fault`: the trap's (a fault of the
// image, with its RVA, or the time limit), or one naming the registers a
// return changed.  After a fault the image's state is undefined; the
// caller stops calling it.
//
// The calls run on a stack of their own, not the host's: 128 KiB, the
// least a UEFI boot service may count on, with 64 KiB of inaccessible
// memory below it, where an overflow faults.  Above the call's 64 bytes of shadow space
// and stack arguments lies a page that stands for the caller's frames,
// then another inaccessible page.  That page is filled before each call,
// and a call that leaves it changed wrote into its caller's frames, which
// on a machine would corrupt its consumer: `Run` reports it like a
// register that was not kept.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/efi.h"
#include "host/simulator/image_trap.h"
#include "host/simulator/page_memory.h"

namespace baton::sim {

// A pointer as an argument of `GuardedCalls::Call`.
template <typename T>
uint64_t Address(T* pointer) {
  return reinterpret_cast<uintptr_t>(pointer);
}

// The function in the slot at `offset` of the published table at `table`,
// read as the consumer reads it.
inline uint64_t Slot(uint64_t table, uint64_t offset) {
  return ReadLe64(reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(table + offset)));
}

// True when the address range [address, address + length) lies inside
// `range`, whose base is an address: how an address the image hands out is
// checked before it is read.
inline bool FitsAddress(const ByteRange& range, uint64_t address, uint64_t length) {
  return address >= range.base && range.Fits(address - range.base, length);
}

class GuardedCalls {
 public:
  // Names the stack's pages among the trap's data regions.
  explicit GuardedCalls(ImageTrap& trap);

  template <typename Body>
  std::optional<Fault> Run(const std::string& what, Body&& body) {
    not_kept_.clear();
    frame_written_.reset();
    std::optional<Fault> fault = trap_.Run(what, std::forward<Body>(body));
    if (!fault && (!not_kept_.empty() || frame_written_)) fault = NotKept(what);
    return fault;
  }

  // Calls `function` with up to eight arguments; only inside `Run`.
  EFI_STATUS Call(uint64_t function, std::initializer_list<uint64_t> arguments);

  // The stack the calls run on, without the page of the caller's frames.
  ByteRange Stack() const;

 private:
  Fault NotKept(const std::string& what) const;

  uint8_t* CallerFrames() const;

  ImageTrap& trap_;
  PageMemory stack_;                     // 64 KiB inaccessible, stack, caller's frames, PageMemory's guard
  std::vector<std::string> not_kept_;    // of the body in progress
  std::optional<uint64_t> frame_written_;  // the first byte of the caller's frames a call changed
};

}  // namespace baton::sim
