// What the steps of one simulator run share: the loaded driver, the
// hand-off list, the trap and the guarded calls into image code, the
// published tables as the consumer found them, the consumer's image, and
// the report they all write to.
//
// Every call into image code goes through `Guarded`: a fault, or a return
// that broke the calling convention, goes into the report and ends the run,
// since the caller's state is then lost.  `GuardedStep` also records the
// step that made the call, as far as it got.  After either answers false,
// nothing more is called.
//
// The read callback that the driver's loader gets (`RecordForDriver`) is
// checked on every call: its handle must be the one the record carries, and
// the count and the bytes it asks for must lie in memory the driver was
// given to write (its frames on its stack, the image's record, the loaded
// image's memory).  A call that breaks this is refused, and counts as a
// fault of the guarded call it came from.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/simulator/driver.h"
#include "host/simulator/guarded_call.h"
#include "host/simulator/guid.h"
#include "host/simulator/handoff_list.h"
#include "host/simulator/image_memory.h"
#include "host/simulator/image_trap.h"
#include "host/simulator/page_memory.h"
#include "host/simulator/simulation.h"
#include "image/image_loader.h"

namespace baton::sim {

// Each item's value when its record was found and passed its checks (0
// otherwise), and each such table's bytes as the entry left them.
struct PublishedTables {
  uint64_t address[kItemCount] = {};
  std::vector<uint8_t> bytes[kItemCount];
};

// The consumer's image, as it goes through the decompressor and the loader.
struct ConsumerImageState {
  ConsumerImageState() = default;
  ConsumerImageState(const ConsumerImageState&) = delete;
  ConsumerImageState& operator=(const ConsumerImageState&) = delete;

  std::vector<uint8_t> file;  // the decompressed file
  // The image's record ends where a guard page begins, so that a loader
  // that writes past it faults instead of changing the simulator's state.
  TailBuffer record_memory{sizeof(ImageContext)};
  ImageContext& record = *new (record_memory.data()) ImageContext{};
  std::optional<PageMemory> memory;     // where LoadImage is asked to put it
  std::vector<LoadedSection> sections;  // once it is loaded
  uint64_t linked_base = 0;
  uint64_t entry_point = 0;  // of the loaded image, as the host build gives it
};

class RunContext {
 public:
  // Builds the hand-off list and the trap, naming their memory.
  RunContext(const RunOptions& run_options, RunReport& run_report, LoadedDriver loaded);
  ~RunContext();
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  template <typename Body>
  bool Guarded(const std::string& what, Body&& body) {
    read_misuse_.clear();
    NoteCall(what);
    std::optional<Fault> fault = calls.Run(what, std::forward<Body>(body));
    NoteCall("");
    if (!fault && !read_misuse_.empty()) fault = Fault{what, read_misuse_, "a call of the read callback"};
    if (!fault) return true;
    report.fault = std::move(fault);
    return false;
  }

  template <typename Body>
  bool GuardedStep(Step& step, const std::string& what, Body&& body) {
    if (Guarded(what, std::forward<Body>(body))) return true;
    Record(std::move(step));
    return false;
  }

  // Calls `function` of the image, in the UEFI x64 convention with the
  // table's address first where it is a table's; only inside `Guarded`.
  EFI_STATUS Call(uint64_t function, std::initializer_list<uint64_t> arguments) {
    return calls.Call(function, arguments);
  }

  // A step of the consumer's calls, in the order they were made.
  void Record(Step step) { report.consumer_calls.push_back(std::move(step)); }

  // Whether `item` was published and passed its checks; when not, `step`
  // is recorded as skipped.
  bool Published(Item item, Step& step);
  uint64_t Table(Item item) const { return tables.address[static_cast<size_t>(item)]; }

  // A buffer that lives as long as the run, so that the trap can name it.
  TailBuffer& Buffer(uint64_t size, const std::string& name);

  bool InImage(uint64_t address, uint64_t length) const;
  bool IsCode(uint64_t address) const;
  // "RVA 0x1234", or the address and that it lies outside the image.
  std::string Rva(uint64_t address) const;

  // A fresh record for the driver's InspectImage: the consumer's file, read
  // through the checked read callback.
  ImageContext RecordForDriver() const;

  const RunOptions& options;
  RunReport& report;
  LoadedDriver driver;
  HandoffList list;
  ConsumerImageState image;
  ImageTrap trap;
  GuardedCalls calls;
  PublishedTables tables;
  std::vector<uint8_t> list_after_entry;  // the list as the last entry run left it

 private:
  void NoteCall(const std::string& what);

  static EFI_STATUS EFIAPI ReadForDriver(void* handle, uint64_t offset, uint64_t* count, void* buffer);
  // `frames`: the lowest address of the driver's frames on its stack.
  EFI_STATUS CheckedRead(void* handle, uint64_t offset, uint64_t* count, void* buffer, uint64_t frames);
  bool Writable(uint64_t address, uint64_t length, uint64_t frames) const;
  EFI_STATUS Misuse(const std::string& what);

  std::string read_misuse_;  // the first bad read callback call of the guarded call in progress
  std::vector<std::unique_ptr<TailBuffer>> buffers_;
  // The one run whose driver may call ReadForDriver, while it lasts.
  static inline RunContext* reading_ = nullptr;
  static inline void* const kReadHandle = &reading_;  // a value no other pointer has
};

}  // namespace baton::sim
