#include "consumer_steps.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "decompress/decompress.h"
#include "host/imagefile/image_file.h"
#include "host/simulator/names.h"
#include "host/simulator/page_memory.h"

namespace image_code {

namespace {

using baton::sim::Hex;
using baton::sim::PageMemory;

constexpr uint8_t kDestinationFill = 0xA5;
constexpr uint8_t kScratchFill = 0x5A;
constexpr uint32_t kUnwritten = 0xDEADBEEF;

constexpr uint64_t kLargestLog = uint64_t{1} << 24;
// Above the sanitizers' shadow and below their allocator, aligned for every
// section alignment that memory can be given at (2 MiB).
constexpr uint64_t kLoadAddress = 0x5A5A00000000;
constexpr uint64_t kLargestAlignment = uint64_t{1} << 21;
// Far from any linked base, so that every fixup changes its field; above
// 4 GiB, so that PE32 image bases and HIGHLOW fields are cut to 32 bits.
constexpr uint64_t kRunAddress = 0x0000001234560000;
constexpr uint8_t kMemoryFill = 0xA5;
constexpr uint8_t kLogFill = 0x5A;

PageMemory MemoryFor(uint64_t size) {
  std::optional<PageMemory> fixed = PageMemory::AtAddress(kLoadAddress, size);
  return fixed ? std::move(*fixed) : PageMemory(size, kLargestAlignment);
}

// The steps' memory is kept from one input to the next: the fuzz targets
// run them thousands of times a second, and mapping, faulting in and
// unmapping the pages of every input took half their time.  The bytes are
// what the input before left; every step fills the ones it gives a build.

// What a mapping that has to grow is grown to: at least twice its size, so
// that inputs of growing sizes map again a few times only.
uint64_t GrownSize(const std::optional<PageMemory>& memory, uint64_t wanted) {
  const uint64_t twice = memory ? 2 * memory->size() : 0;
  return baton::sim::RoundUp(std::max(wanted, twice), baton::sim::PageSize());
}

// Buffers that end right before a guard page, as a TailBuffer's do; the
// pages are mapped again only for a larger buffer than they hold.
class ReusedTail {
 public:
  uint8_t* Take(uint64_t size) {
    if (!memory_ || memory_->size() < size) {
      const uint64_t grown = GrownSize(memory_, size);
      memory_.reset();
      memory_.emplace(grown, baton::sim::PageSize());
    }
    return reinterpret_cast<uint8_t*>(memory_->guard_address() - size);
  }

 private:
  std::optional<PageMemory> memory_;
};

// An image's memory: pages at one address (kLoadAddress where it is free)
// with nothing accessible right behind them, the guard page of a mapping
// of exactly their size.  The pages past those of the image at hand are
// made inaccessible instead of unmapped.
class ReusedImageMemory {
 public:
  // The first of `pages` (a multiple of the page size) bytes.
  uint8_t* Take(uint64_t pages) {
    if (!memory_ || memory_->size() < pages) {
      const uint64_t grown = GrownSize(memory_, pages);
      memory_.reset();
      memory_.emplace(MemoryFor(grown));
      open_ = grown;
    }
    if (pages < open_) memory_->Protect(pages, open_ - pages, PROT_NONE);
    if (pages > open_) memory_->Protect(open_, pages - open_, PROT_READ | PROT_WRITE);
    open_ = pages;
    return memory_->data();
  }

 private:
  std::optional<PageMemory> memory_;
  uint64_t open_ = 0;  // bytes from the start that are accessible
};

struct KeptMemory {
  ReusedTail source;
  ReusedTail scratch;
  ReusedTail destination;
  ReusedTail log;
  ReusedImageMemory image;
};

KeptMemory& Kept() {
  static KeptMemory memory;
  return memory;
}

Outcome Seen(EFI_STATUS status, const ImageContext& context) {
  Outcome outcome;
  outcome.status = status;
  outcome.AddContext(context);
  return outcome;
}

}  // namespace

void CompareStream(const Input& stream, Survey& survey, const std::vector<int>& variants,
                   uint32_t largest_decode) {
  uint8_t* const source = Kept().source.Take(stream.bytes.size());
  std::copy(stream.bytes.begin(), stream.bytes.end(), source);
  const auto source_size = static_cast<uint32_t>(stream.bytes.size());
  uint8_t* const scratch = Kept().scratch.Take(kDecompressScratchSize);
  for (const int variant : variants) {
    const std::string what = stream.name + ", " + std::to_string(variant) + "-bit variant";
    // What the host build reported (it runs second), once both agree.
    EFI_STATUS info_status = 0;
    uint32_t reported = 0;
    survey.Compare("GetInfo", what + ", GetInfo", [&](Build& build) {
      uint32_t destination_size = kUnwritten;
      uint32_t scratch_size = kUnwritten;
      Outcome outcome;
      outcome.status = build.GetInfo(variant, source, source_size, &destination_size, &scratch_size);
      outcome.Add("DestinationSize", &destination_size, sizeof destination_size);
      outcome.Add("ScratchSize", &scratch_size, sizeof scratch_size);
      info_status = outcome.status;
      reported = destination_size;
      return outcome;
    });
    const bool sized = !EfiError(info_status) && reported <= largest_decode;
    const uint32_t destination_size = sized ? reported : 0;
    uint8_t* const destination = Kept().destination.Take(destination_size);
    survey.Compare("Decompress", what + ", Decompress into " + std::to_string(destination_size) + " bytes",
                   [&](Build& build) {
                     std::memset(destination, kDestinationFill, destination_size);
                     std::memset(scratch, kScratchFill, kDecompressScratchSize);
                     Outcome outcome;
                     outcome.status = build.Decompress(variant, source, source_size, destination,
                                                       destination_size, scratch, kDecompressScratchSize);
                     outcome.Add("Destination", destination, destination_size);
                     return outcome;
                   });
  }
}


void CompareImage(const Image& image, Survey& survey, const ImageSteps& steps) {
  // Each step leaves here what the host build, which runs second, saw.
  EFI_STATUS status = 0;
  ImageContext inspected{};
  if (!survey.Compare("InspectImage", image.name + ", InspectImage", [&](Build& build) {
        ImageContext context = baton::ContextForFile(image.bytes);
        status = build.InspectImage(&context);
        inspected = context;
        return Seen(status, context);
      })) {
    return;
  }
  if (EfiError(status) || inspected.image_size == 0 || inspected.image_size > steps.largest_image) return;

  const uint64_t size = std::max(inspected.image_size, image.minimum_size);
  const uint64_t pages = baton::sim::RoundUp(size, baton::sim::PageSize());
  uint8_t* const memory = Kept().image.Take(pages);
  const auto address = reinterpret_cast<uintptr_t>(memory);
  ImageContext loaded{};
  if (!survey.Compare("LoadImage", image.name + ", LoadImage at " + Hex(address), [&](Build& build) {
        std::memset(memory, kMemoryFill, pages);
        ImageContext context = inspected;
        context.base_address = address;
        context.image_size = size;
        status = build.LoadImage(&context);
        loaded = context;
        Outcome outcome = Seen(status, context);
        outcome.Add("memory", memory, pages);
        return outcome;
      })) {
    return;
  }
  if (EfiError(status)) return;

  const std::vector<uint8_t> image_bytes(memory, memory + pages);
  const auto relocate = [&](Build& build, uint8_t* log) {
    std::copy(image_bytes.begin(), image_bytes.end(), memory);
    ImageContext context = loaded;
    context.relocate_to = kRunAddress;
    context.fixup_log = log;
    Outcome outcome = Seen(build.RelocateImage(&context), context);
    outcome.Add("memory", memory, pages);
    return outcome;
  };
  const std::string to = image.name + ", RelocateImage to " + Hex(kRunAddress);
  if (steps.relocate_without_log) {
    survey.Compare("RelocateImage", to + " without a fixup log",
                   [&](Build& build) { return relocate(build, nullptr); });
  }
  if (loaded.fixup_log_size > kLargestLog) return;
  const uint64_t log_size = loaded.fixup_log_size;
  uint8_t* const log = Kept().log.Take(log_size);
  survey.Compare("RelocateImage with a log", to + " with a fixup log of " + std::to_string(log_size) + " bytes",
                 [&](Build& build) {
                   std::memset(log, kLogFill, log_size);
                   Outcome outcome = relocate(build, log);
                   outcome.Add("fixup log", log, log_size);
                   return outcome;
                 });
}

}  // namespace image_code
