// Fuzz target: baton.efi's own image loader against the host build's.  The
// input is an image file (the loader target's corpus).
//
// Both builds read the file through the same memory-backed callback and run
// the consumer's steps on the same memory: InspectImage; then, when that
// succeeded for an image of at most 1 MiB (16 MiB when the corpus is
// replayed, EveryCheck), LoadImage into page memory filled with a pattern;
// then, from the loaded bytes, RelocateImage to another address with a
// fixup log of exactly `fixup_log_size` bytes right before a guard page,
// and with every check on, once more without a log.  Each step must give
// the same status, the same record (every field, `error_code` and the gaps
// included), the same bytes in every page of the memory and the same log.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/shipped_check.h"
#include "host/imagefile/image_file.h"
#include "host/simulator/page_memory.h"

namespace {

using baton::sim::PageMemory;
using image_code::Build;
using image_code::Outcome;

constexpr uint64_t kLargestFuzzedImage = uint64_t{1} << 20;
constexpr uint64_t kLargestImage = uint64_t{1} << 24;
constexpr uint64_t kLargestLog = uint64_t{1} << 24;
constexpr uint64_t kLargestAlignment = uint64_t{1} << 21;
// Far from any linked base, so that every fixup changes its field; above
// 4 GiB, so that PE32 image bases and HIGHLOW fields are cut to 32 bits.
constexpr uint64_t kRunAddress = 0x0000001234560000;
constexpr uint8_t kMemoryFill = 0xA5;
constexpr uint8_t kLogFill = 0x5A;

Outcome Seen(EFI_STATUS status, const ImageContext& context) {
  Outcome outcome;
  outcome.status = status;
  outcome.AddContext(context);
  return outcome;
}

void CompareImage(const std::vector<uint8_t>& file) {
  EFI_STATUS status = 0;
  ImageContext inspected{};
  shipped::RequireSame("InspectImage", [&](Build& build) {
    ImageContext context = baton::ContextForFile(file);
    status = build.InspectImage(&context);
    inspected = context;
    return Seen(status, context);
  });
  const uint64_t largest = EveryCheck() ? kLargestImage : kLargestFuzzedImage;
  if (EfiError(status) || inspected.image_size == 0 || inspected.image_size > largest) return;

  const uint64_t size = inspected.image_size;
  PageMemory memory(size, kLargestAlignment);
  const uint64_t pages = baton::sim::RoundUp(size, baton::sim::PageSize());
  ImageContext loaded{};
  shipped::RequireSame("LoadImage", [&](Build& build) {
    std::memset(memory.data(), kMemoryFill, pages);
    ImageContext context = inspected;
    context.base_address = memory.address();
    status = build.LoadImage(&context);
    loaded = context;
    Outcome outcome = Seen(status, context);
    outcome.Add("memory", memory.data(), pages);
    return outcome;
  });
  if (EfiError(status)) return;

  const std::vector<uint8_t> image_bytes(memory.data(), memory.data() + pages);
  const auto relocate = [&](Build& build, uint8_t* log) {
    std::copy(image_bytes.begin(), image_bytes.end(), memory.data());
    ImageContext context = loaded;
    context.relocate_to = kRunAddress;
    context.fixup_log = log;
    Outcome outcome = Seen(build.RelocateImage(&context), context);
    outcome.Add("memory", memory.data(), pages);
    return outcome;
  };
  if (EveryCheck()) {
    shipped::RequireSame("RelocateImage without a fixup log", [&](Build& build) { return relocate(build, nullptr); });
  }
  if (loaded.fixup_log_size > kLargestLog) return;
  baton::sim::TailBuffer log(loaded.fixup_log_size);
  shipped::RequireSame("RelocateImage with a fixup log", [&](Build& build) {
    std::memset(log.data(), kLogFill, log.size());
    Outcome outcome = relocate(build, log.data());
    outcome.Add("fixup log", log.data(), log.size());
    return outcome;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CompareImage(std::vector<uint8_t>(data, data + size));
  return 0;
}
