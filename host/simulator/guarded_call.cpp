#include "host/simulator/guarded_call.h"

#include <algorithm>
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

}  // namespace

EFI_STATUS GuardedCalls::Call(uint64_t function, std::initializer_list<uint64_t> arguments) {
  uint64_t values[8] = {};
  std::copy(arguments.begin(), arguments.begin() + std::min<size_t>(arguments.size(), 8), values);
  uint64_t kept[kPreservedRegisterCount + 1] = {};
  std::copy(std::begin(kKeptValues), std::end(kKeptValues), kept);
  const EFI_STATUS status = CallImage(function, values, kept);
  for (int k = 0; k < kPreservedRegisterCount; ++k) {
    if (kept[k] != kKeptValues[k]) not_kept_.emplace_back(kKeptNames[k]);
  }
  if (kept[kPreservedRegisterCount] != 0) not_kept_.emplace_back("RSP");
  return status;
}

Fault GuardedCalls::NotKept(const std::string& what) const {
  std::string names;
  for (const std::string& name : not_kept_) names += (names.empty() ? "" : ", ") + name;
  return Fault{what, "a return with " + names + " changed (the UEFI x64 calling convention keeps them)",
               "the end of the call"};
}

}  // namespace baton::sim
