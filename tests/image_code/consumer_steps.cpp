#include "consumer_steps.h"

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
using baton::sim::TailBuffer;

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

Outcome Seen(EFI_STATUS status, const ImageContext& context) {
  Outcome outcome;
  outcome.status = status;
  outcome.AddContext(context);
  return outcome;
}

}  // namespace

void CompareStream(const Input& stream, Survey& survey, const std::vector<int>& variants,
                   uint32_t largest_decode) {
  TailBuffer source(stream.bytes.size());
  std::copy(stream.bytes.begin(), stream.bytes.end(), source.data());
  const auto source_size = static_cast<uint32_t>(stream.bytes.size());
  TailBuffer scratch(kDecompressScratchSize);
  for (const int variant : variants) {
    const std::string what = stream.name + ", " + std::to_string(variant) + "-bit variant";
    // What the host build reported (it runs second), once both agree.
    EFI_STATUS info_status = 0;
    uint32_t reported = 0;
    survey.Compare("GetInfo", what + ", GetInfo", [&](Build& build) {
      uint32_t destination_size = kUnwritten;
      uint32_t scratch_size = kUnwritten;
      Outcome outcome;
      outcome.status = build.GetInfo(variant, source.data(), source_size, &destination_size, &scratch_size);
      outcome.Add("DestinationSize", &destination_size, sizeof destination_size);
      outcome.Add("ScratchSize", &scratch_size, sizeof scratch_size);
      info_status = outcome.status;
      reported = destination_size;
      return outcome;
    });
    const bool sized = !EfiError(info_status) && reported <= largest_decode;
    const uint32_t destination_size = sized ? reported : 0;
    TailBuffer destination(destination_size);
    survey.Compare("Decompress", what + ", Decompress into " + std::to_string(destination_size) + " bytes",
                   [&](Build& build) {
                     std::memset(destination.data(), kDestinationFill, destination_size);
                     std::memset(scratch.data(), kScratchFill, kDecompressScratchSize);
                     Outcome outcome;
                     outcome.status = build.Decompress(variant, source.data(), source_size, destination.data(),
                                                       destination_size, scratch.data(), kDecompressScratchSize);
                     outcome.Add("Destination", destination.data(), destination_size);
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
  PageMemory memory = MemoryFor(size);
  const uint64_t pages = baton::sim::RoundUp(size, baton::sim::PageSize());
  ImageContext loaded{};
  if (!survey.Compare("LoadImage", image.name + ", LoadImage at " + Hex(memory.address()), [&](Build& build) {
        std::memset(memory.data(), kMemoryFill, pages);
        ImageContext context = inspected;
        context.base_address = memory.address();
        context.image_size = size;
        status = build.LoadImage(&context);
        loaded = context;
        Outcome outcome = Seen(status, context);
        outcome.Add("memory", memory.data(), pages);
        return outcome;
      })) {
    return;
  }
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
  const std::string to = image.name + ", RelocateImage to " + Hex(kRunAddress);
  if (steps.relocate_without_log) {
    survey.Compare("RelocateImage", to + " without a fixup log",
                   [&](Build& build) { return relocate(build, nullptr); });
  }
  if (loaded.fixup_log_size > kLargestLog) return;
  baton::sim::TailBuffer log(loaded.fixup_log_size);
  survey.Compare("RelocateImage with a log", to + " with a fixup log of " + std::to_string(log.size()) + " bytes",
                 [&](Build& build) {
                   std::memset(log.data(), kLogFill, log.size());
                   Outcome outcome = relocate(build, log.data());
                   outcome.Add("fixup log", log.data(), log.size());
                   return outcome;
                 });
}

}  // namespace image_code
