#include "host/simulator/guarded_call.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "host/simulator/image_call.h"

namespace baton::sim {

namespace {

// What the kept registers hold when the call begins: values no function
// leaves behind by chance.
constexpr uint64_t kKeptValues[kPreservedRegisterCount] = {
    0x0B0B0B0B0B0B0B0B, 0x0B1B1B1B1B1B1B1B, 0x0D1D1D1D1D1D1D1D, 0x051D151D151D151D,
    0x1212121212121212, 0x1313131313131313, 0x1414141414141414, 0x1515151515151515};
constexpr const char* kKeptNames[kPreservedRegisterCount] = {"RBX", "RBP", "RDI", "RSI", "R12", "R13", "R14", "R15"};

constexpr uint64_t kStackBytes = 128 * 1024;
// Inaccessible memory below the stack: images are built without stack
// probes, so a frame of up to this size that runs past the stack's end
// still lands here, not in whatever lies below.
constexpr uint64_t kBelowStackBytes = 64 * 1024;
// The shadow space and four stack arguments at the top of the stack.
constexpr uint64_t kArgumentBytes = 64;
// What the caller's frames hold while a call runs.
constexpr uint8_t kCallerFrameFill = 0xC5;

}  // namespace

GuardedCalls::GuardedCalls(ImageTrap& trap)
    : trap_(trap), stack_(kBelowStackBytes + kStackBytes + PageSize(), PageSize()) {
  const uint64_t page = PageSize();
  stack_.Protect(0, kBelowStackBytes, PROT_NONE);
  trap_.AddData({"the inaccessible memory below the image's stack", stack_.address(), kBelowStackBytes});
  trap_.AddData({"the image's stack", stack_.address() + kBelowStackBytes, kStackBytes});
  trap_.AddData({"its caller's frames on the image's stack", Address(CallerFrames()), page});
  trap_.AddData({"the guard page above the image's stack", stack_.guard_address(), page});
}

ByteRange GuardedCalls::Stack() const { return {stack_.address() + kBelowStackBytes, kStackBytes}; }

uint8_t* GuardedCalls::CallerFrames() const { return stack_.data() + kBelowStackBytes + kStackBytes; }

EFI_STATUS GuardedCalls::Call(uint64_t function, std::initializer_list<uint64_t> arguments) {
  uint64_t values[8] = {};
  std::copy(arguments.begin(), arguments.begin() + std::min<size_t>(arguments.size(), 8), values);
  uint64_t kept[kPreservedRegisterCount + 1] = {};
  std::copy(std::begin(kKeptValues), std::end(kKeptValues), kept);
  uint8_t* const frames = CallerFrames();
  std::memset(frames, kCallerFrameFill, PageSize());
  const EFI_STATUS status = CallImage(function, values, kept, Address(frames) - kArgumentBytes);
  // The page is unchanged when its first byte is the fill and every byte
  // equals the one before it: one memcmp, where a byte loop cost as much
  // as a short call into the image.
  const uint64_t page = PageSize();
  if (frames[0] != kCallerFrameFill || std::memcmp(frames, frames + 1, page - 1) != 0) {
    const uint8_t* changed = std::find_if(frames, frames + page, [](uint8_t b) { return b != kCallerFrameFill; });
    if (!frame_written_) frame_written_ = static_cast<uint64_t>(changed - frames);
  }
  for (int k = 0; k < kPreservedRegisterCount; ++k) {
    if (kept[k] != kKeptValues[k]) not_kept_.emplace_back(kKeptNames[k]);
  }
  if (kept[kPreservedRegisterCount] != 0) not_kept_.emplace_back("RSP");
  return status;
}

Fault GuardedCalls::NotKept(const std::string& what) const {
  std::string names;
  for (const std::string& name : not_kept_) names += (names.empty() ? "" : ", ") + name;
  std::string broken;
  if (!names.empty()) broken = "a return with " + names + " changed (the UEFI x64 calling convention keeps them)";
  if (frame_written_) {
    broken += std::string(broken.empty() ? "" : ", and ") + "a write into its caller's stack frame, " +
              std::to_string(*frame_written_) + " bytes above its stack arguments";
  }
  return Fault{what, broken, "the end of the call"};
}

}  // namespace baton::sim
