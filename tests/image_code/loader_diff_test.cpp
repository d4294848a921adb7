// baton.efi's image loader against the host build's, on hostile and on
// real images, each also in its TE form when it converts.  Both builds read
// the file through the same memory-backed callback and run the consumer's
// steps on the same memory: InspectImage; then, when that succeeded for an
// image of at most 16 MiB, LoadImage into memory filled with a pattern at
// one address (a fixed one where it is free, so that runs are alike; for
// a TE form, `image_size` raised to its PE form's, as a caller may);
// then, from the loaded bytes, RelocateImage to another address without a
// fixup log and again with a log of exactly `fixup_log_size` bytes right
// before a guard page.  Each step must give the same status, the same
// record (every field, `error_code` and the gaps included), the same bytes
// in every page of the memory and the same log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "host/imagefile/image_file.h"
#include "host/simulator/names.h"
#include "host/simulator/page_memory.h"
#include "host/te/te_image.h"
#include "two_builds.h"

namespace image_code {
namespace {

using baton::sim::Hex;
using baton::sim::PageMemory;

constexpr uint64_t kLargestImage = uint64_t{1} << 24;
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

struct Image : Input {
  // Memory to provide at least: for a TE form, the PE form's image size,
  // since its sections may lie behind the end that its header gives.
  uint64_t minimum_size = 0;
};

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

void CompareImage(const Image& image, Survey& survey) {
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
  if (EfiError(status) || inspected.image_size == 0 || inspected.image_size > kLargestImage) return;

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
  survey.Compare("RelocateImage", to + " without a fixup log", [&](Build& build) { return relocate(build, nullptr); });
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

// Each file, and its TE form where it converts.
std::vector<Image> WithTeForms(const std::vector<std::string>& paths) {
  std::vector<Image> images;
  for (const std::string& path : paths) {
    images.push_back({{path, ReadBytes(path)}});
    baton::TeConversion te = baton::ConvertPeToTe(images.back().bytes);
    if (!te.error.empty()) continue;
    ImageContext pe = baton::ContextForFile(images.back().bytes);
    const uint64_t pe_size = EfiError(InspectImage(nullptr, &pe)) ? 0 : pe.image_size;
    images.push_back({{path + " as TE", std::move(te.image)}, pe_size <= kLargestImage ? pe_size : 0});
  }
  return images;
}

std::string Built(const char* file) { return std::string(BATON_TEST_IMAGE_DIR) + "/" + file; }

TEST(ShippedLoader, RegressionImagesLoadAsInTheHostBuild) {
  CompareAll(WithTeForms(FilesIn(BATON_IMAGE_LOADER_REGRESSION)), "images", CompareImage);
}

// The images the loader's tests read: the project's own and Debian's.
TEST(ShippedLoader, RealImagesLoadAsInTheHostBuild) {
  const std::vector<std::string> paths = {BATON_EFI_PATH,
                                          Built("fixture_app.efi"),
                                          Built("fixture_driver.efi"),
                                          Built("fixture_runtime.efi"),
                                          Built("fixture_runtime_fixed.efi"),
                                          Built("fixture_ia32.efi"),
                                          "/usr/lib/systemd/boot/efi/systemd-bootx64.efi",
                                          "/usr/lib/systemd/boot/efi/linuxx64.efi.stub",
                                          "/usr/lib/shim/shimx64.efi",
                                          "/usr/lib/shim/mmx64.efi",
                                          "/usr/lib/shim/fbx64.efi"};
  CompareAll(WithTeForms(paths), "images", CompareImage);
}

}  // namespace
}  // namespace image_code
