/*
 * Sets up the memory that a run shares and names it for the trap, answers where an address lies in
 * the driver's image, and guards the read callback. The driver calls ReadForDriver, which has no
 * run of its own and finds it through the static `reading_`; CheckedRead then serves bytes of the
 * consumer's file or refuses through Misuse. The refusal reaches the driver as a status, and
 * Guarded turns the kept text into a fault once the call is back.
 */
#include "host/simulator/run_context.h"

#include <algorithm>
#include <cstring>

#include "host/imagefile/image_file.h"
#include "host/simulator/names.h"

namespace baton::sim {

RunContext::RunContext(const RunOptions& run_options, RunReport& run_report, LoadedDriver loaded)
    : options(run_options),
      report(run_report),
      driver(std::move(loaded)),
      list(run_options.list),
      trap(run_options.time_limit_seconds),
      calls(trap) {
  // Only one RunContext may exist at a time: a second would take over the callback, and its
  // destructor would clear the pointer for both.
  reading_ = this;
  report.list_address = list.address();
  report.before = ReadList(list.address(), list.bytes());
  // The report must already hold the driver's base and size; LoadTheDriver fills them in before
  // the context is built.
  trap.AddCode({options.driver_name, report.driver_base, report.driver_size});
  trap.AddData({"the hand-off list", list.address(), list.size()});
  trap.AddData({"the guard page behind the hand-off list's free memory", list.guard_address(), PageSize()});
  trap.AddData({"the image's record (or the guard page behind it)", image.record_memory.address(),
                sizeof(ImageContext) + PageSize()});
}

RunContext::~RunContext() { reading_ = nullptr; }

// On false the step has already been recorded as skipped, so the caller must not record it again.
bool RunContext::Published(Item item, Step& step) {
  if (Table(item) != 0) return true;
  const ItemInfo& info = Items()[static_cast<size_t>(item)];
  step.skipped = std::string(info.value_name) + " was not published or failed its checks";
  Record(step);
  return false;
}

TailBuffer& RunContext::Buffer(uint64_t size, const std::string& name) {
  // Held by pointer, so that the reference returned here stays valid when the vector grows.
  buffers_.push_back(std::make_unique<TailBuffer>(size));
  trap.AddData({name + " (or the guard page behind it)", buffers_.back()->address(), size + PageSize()});
  return *buffers_.back();
}

bool RunContext::InImage(uint64_t address, uint64_t length) const {
  return FitsAddress({report.driver_base, report.driver_size}, address, length);
}

bool RunContext::IsCode(uint64_t address) const {
  // InImage comes first, so that the subtraction cannot wrap for an address below the base.
  return InImage(address, 1) && InCode(report.driver_sections, address - report.driver_base);
}

std::string RunContext::Rva(uint64_t address) const {
  return InImage(address, 1) ? "RVA " + Hex(address - report.driver_base) : Hex(address) + ", outside the image";
}

void RunContext::NoteCall(const std::string& what) {
  if (options.call_note == nullptr) return;
  char* const note = options.call_note->call;
  // One byte is kept for the terminator: of the 120, at most 119 carry text.
  const size_t length = std::min(what.size(), sizeof options.call_note->call - 1);
  std::memcpy(note, what.data(), length);
  note[length] = '\0';
  // Clearing the name is not counted as a call. The release order lets a watcher that loads the
  // new count with acquire also see the name written before it.
  if (!what.empty()) __atomic_fetch_add(&options.call_note->calls, 1, __ATOMIC_RELEASE);
}

// ----- the read callback -----

ImageContext RunContext::RecordForDriver() const {
  ImageContext context{};
  context.read_image = &ReadForDriver;
  context.read_handle = kReadHandle;
  return context;
}

EFI_STATUS EFIAPI RunContext::ReadForDriver(void* handle, uint64_t offset, uint64_t* count, void* buffer) {
  RunContext* self = reading_;
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  // Where the driver's frames begin: at its stack pointer before the call
  // (this frame's saved RBP and the return address lie just below it),
  // past the 32 bytes of shadow space the call gives the callback.  The
  // callback's own frames lie below.
  constexpr uint64_t kShadowSpace = 32;
  // With a frame address of 0x1000, the saved RBP is at 0x1000, the return address at 0x1008 and
  // the shadow space at 0x1010 to 0x102F, so `frames` is 0x1030.
  const uint64_t frames = Address(__builtin_frame_address(0)) + 16 + kShadowSpace;
  return self->CheckedRead(handle, offset, count, buffer, frames);
}

EFI_STATUS RunContext::CheckedRead(void* handle, uint64_t offset, uint64_t* count, void* buffer, uint64_t frames) {
  if (handle != kReadHandle) {
    return Misuse("a read callback call with the handle " + Hex(Address(handle)) + ", not the record's " +
                  Hex(Address(kReadHandle)));
  }
  // Has to come before `*count` is read below.
  if (!Writable(Address(count), sizeof *count, frames)) {
    return Misuse("a read callback call whose count, at " + Hex(Address(count)) +
                  ", is outside the memory the driver was given");
  }
  const uint64_t size = image.file.size();
  // Only the part within the file needs room: for a file of 1000 bytes, offset 900 and a count of
  // 512, that is 100. At or past the end it is 0, which also keeps `size - offset` from wrapping.
  const uint64_t wanted = offset >= size ? 0 : std::min(*count, size - offset);
  if (wanted != 0 && !Writable(Address(buffer), wanted, frames)) {
    return Misuse("a read callback call for " + std::to_string(wanted) + " bytes into " + Hex(Address(buffer)) +
                  ", outside the memory the driver was given");
  }
  return baton::ReadFromBytes(&image.file, offset, count, buffer);
}

bool RunContext::Writable(uint64_t address, uint64_t length, uint64_t frames) const {
  const ByteRange stack = calls.Stack();
  const uint64_t top = stack.base + stack.size;
  // Stack below the driver's frames belongs to the callback and is not writable for the driver.
  // The clamp keeps `top - low` from wrapping; `frames` above the stack leaves an empty range.
  const uint64_t low = std::clamp(frames, stack.base, top);
  if (FitsAddress({low, top - low}, address, length)) return true;
  if (FitsAddress({image.record_memory.address(), sizeof(ImageContext)}, address, length)) return true;
  return image.memory && FitsAddress({image.memory->address(), image.memory->size()}, address, length);
}

EFI_STATUS RunContext::Misuse(const std::string& what) {
  if (read_misuse_.empty()) read_misuse_ = what;
  return EFI_INVALID_PARAMETER;
}

}  // namespace baton::sim
