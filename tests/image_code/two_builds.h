// The driver's services in both of its builds behind one face, so that one
// test body runs the same steps on each and compares what a caller sees.
//
// The host build is the native library, called directly.  The shipped
// build is baton.efi's own code (clang for the Windows target, -Oz,
// lld-link), met as its consumer meets it: loaded by the host loader as the
// hand-off simulator loads it, its `DriverEntry` run on a hand-off list
// under the simulator's trap (which emulates its port writes), and the
// published tables found in the list by GUID.  Every call into it is a
// guarded call: a fault of the image's code, a call that outlives the time
// limit or a return that breaks the UEFI x64 convention throws
// `ImageFault`, whose text names the call and the RVA; after one, the image
// is not called again.
//
// The entry runs in both builds on a list the caller provides; the shipped
// build's runs under a trap of its own, which names that list in a fault and
// records the entry's port writes.  The image keeps nothing from one entry to
// the next that an entry reads: `HandoffList` is stored before anything reads
// it, and the tables' slots are stored again with the values they have held
// since the image was loaded; so one loaded image serves every list.
//
// The 32-bit arguments reach baton.efi with their register's or stack
// slot's upper half set: the convention leaves that half undefined, and
// the callee must not read it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/efi.h"
#include "host/simulator/guid.h"
#include "image/image_loader.h"
#include "tests/support/port_recorder.h"

namespace image_code {

struct ImageFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Build {
 public:
  virtual ~Build() = default;
  // `variant` is 4 or 5: the table the call goes through.
  virtual EFI_STATUS GetInfo(int variant, const void* source, uint32_t source_size, uint32_t* destination_size,
                             uint32_t* scratch_size) = 0;
  virtual EFI_STATUS Decompress(int variant, const void* source, uint32_t source_size, void* destination,
                                uint32_t destination_size, void* scratch, uint32_t scratch_size) = 0;
  virtual EFI_STATUS InspectImage(ImageContext* context) = 0;
  virtual EFI_STATUS LoadImage(ImageContext* context) = 0;
  virtual EFI_STATUS RelocateImage(ImageContext* context) = 0;
  // `DriverEntry` on the `size` bytes at `list`; `port_writes` gets the
  // entry's port writes, in order.
  virtual EFI_STATUS DriverEntry(uint8_t* list, uint64_t size, std::vector<PortWrite>* port_writes) = 0;
  // What the entry publishes, in publication order: the addresses of the
  // build's six tables and of its status reporter.
  virtual const std::array<uint64_t, baton::sim::kItemCount>& Published() const = 0;
};

Build& HostBuild();
// Loaded and entered once per test program; throws std::runtime_error when
// it cannot be, ImageFault when its entry faults.
Build& ShippedBuild();

// What a caller sees of one call: the status and named byte strings (the
// values behind out-pointers, the record, buffers).
// A part's bytes are copied into storage that the outcome gives back when
// it goes, for the next outcome's parts (copies of whole image memories,
// thousands a second under a fuzzer, each otherwise fresh pages).
struct Outcome {
  EFI_STATUS status = 0;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> parts;

  Outcome() = default;
  Outcome(Outcome&&) = default;
  Outcome& operator=(Outcome&&) = default;
  ~Outcome();

  void Add(std::string name, const void* bytes, uint64_t size);
  // The record, which a difference names field by field.
  void AddContext(const ImageContext& context);
};

// How two outcomes differ: the statuses, and for each part that differs
// the first differing byte and how many differ (for the record, each field
// with both values); "" when they do not.
std::string Difference(const std::string& what, const Outcome& shipped, const Outcome& host);

// Comparisons over a set of inputs: how many were made of each service,
// and every difference seen.
class Survey {
 public:
  // Runs `step` on baton.efi, then on the host build, and compares what
  // each saw; each run must start from the same state, which `step` sets
  // up.  True when both saw the same.
  template <typename Step>
  bool Compare(const std::string& service, const std::string& what, Step&& step) {
    const Outcome shipped = step(ShippedBuild());
    const Outcome host = step(HostBuild());
    Count(service, host.status);
    const std::string difference = Difference(what, shipped, host);
    if (!difference.empty()) differences_.push_back(difference);
    return difference.empty();
  }

  // Prints the figures and fails the test for every difference.
  void Report(size_t inputs, const std::string& kind) const;
  // Every difference seen so far, each as Difference() words it.
  const std::vector<std::string>& differences() const { return differences_; }

 private:
  struct Tally {
    std::string service;
    std::vector<std::pair<EFI_STATUS, size_t>> statuses;  // the host build's, in the order first seen
  };
  void Count(const std::string& service, EFI_STATUS status);

  std::vector<Tally> tallies_;  // in the order first seen
  std::vector<std::string> differences_;
};

// A file, or bytes made from one, and what to call it.
struct Input {
  std::string name;
  std::vector<uint8_t> bytes;
};

// Compares every input (an `Input` or more) with `compare(input,
// survey)`, then reports; a fault of baton.efi fails the test there.
template <typename Inputs, typename CompareOne>
void CompareAll(const Inputs& inputs, const std::string& kind, CompareOne&& compare) {
  ASSERT_FALSE(inputs.empty());
  Survey survey;
  for (const auto& input : inputs) {
    try {
      compare(input, survey);
    } catch (const ImageFault& fault) {
      FAIL() << input.name << ": " << fault.what();
    }
  }
  survey.Report(inputs.size(), kind);
}

// The files below a directory (its subdirectories included), in path order.
std::vector<std::string> FilesIn(const std::string& directory);
std::vector<uint8_t> ReadBytes(const std::string& path);

}  // namespace image_code
